// The program's command grants through the page bridge, on the headless backend: each of
// its pages may call exactly what its capabilities grant.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "framework/bridge/bridge.h"
#include "framework/config/acl.h"
#include "support/program_app.h"
#include "tovi/build_config.h"

namespace tovi::test {
namespace {

using fw::headless::Reply;

// Eleven names: the two of local_commands plus the nine of cloud_commands. A new program command
// belongs here and in the set of the pages that may call it.
const std::vector<std::string> program_commands = {
    "cloud_connection_info", "connect_cloud",     "start_model_channel", "store_model_keys",
    "model_auth_begin",      "model_auth_finish", "model_auth_cancel",   "authorize_business",
    "mcp_login",             "cloud_shell_update_status", "cloud_request_shell_update"};
const std::set<std::string> local_commands = {"cloud_connection_info", "connect_cloud"};
const std::set<std::string> cloud_commands = {"start_model_channel", "store_model_keys",  "model_auth_begin",
                                              "model_auth_finish",   "model_auth_cancel", "authorize_business",
                                              "mcp_login",           "cloud_shell_update_status",
                                              "cloud_request_shell_update"};
const std::set<std::string> window_commands = {std::string(fw::window_start_dragging_command),
                                               std::string(fw::window_toggle_maximize_command)};

std::string cloud(std::string_view path) { return fmt::format("https://{}{}", build::cloud_host, path); }

// One calling page and its complete grant. A command that is not in granted must be refused, so an
// empty set means that the page may call nothing.
struct Page {
  std::string window;
  std::string url;
  bool top = true;
  std::set<std::string> granted;
};

TEST(BridgeTest, EachPageMayCallExactlyWhatItsCapabilitiesGrant) {
  auto all_cloud = cloud_commands;
  // Nine service commands plus the two window commands, eleven in all, for pages below
  // "/tovi-bot/bot/".
  auto cloud_and_window = cloud_commands;
  cloud_and_window.insert(window_commands.begin(), window_commands.end());
  const std::vector<Page> pages = {
      {"main", "tovi://localhost/", true, local_commands},
      {"main", "tovi://localhost/index.html", true, local_commands},
      {"main", cloud("/tovi-bot/bot/chat?x=1#y"), true, cloud_and_window},
      {"main", cloud("/tovi-bot/bot/"), true, cloud_and_window},
      {"main", cloud("/tovi-bot/bot"), true, all_cloud},  // no trailing "/": no window commands
      {"main", cloud("/"), true, all_cloud},
      {"main", fmt::format("http://{}/tovi-bot/bot/chat", build::cloud_host), true, {}},
      {"main", fmt::format("https://{}:8443/tovi-bot/bot/chat", build::cloud_host), true, {}},
      {"main", "https://other.example/tovi-bot/bot/chat", true, {}},
      {"main", "http://127.0.0.1:8000/", true, {}},
      // frames never pass, whatever their page
      {"main", "tovi://localhost/", false, {}},
      {"main", cloud("/tovi-bot/bot/chat"), false, {}},
      // other windows get nothing
      {"business-login", "tovi://localhost/", true, {}},
      {"business-login", cloud("/tovi-bot/bot/chat"), true, {}},
      {"mcp-login-1", cloud("/tovi-bot/bot/chat"), true, {}},
  };
  std::vector<std::string> commands = program_commands;
  commands.insert(commands.end(), window_commands.begin(), window_commands.end());
  // Names close to a granted one are tried too. "Connect_cloud" and "connect_cloud " with a
  // trailing space must be refused even on the local page, since names are matched exactly.
  for (const char* extra : {"plugin:opener|open_url", "plugin:window|close", "plugin:__channel__|fetch", "Connect_cloud",
                            "connect_cloud ", "unknown"})
    commands.emplace_back(extra);

  UserFolders folders;
  // One application serves all the pages, so its windows and their recorded calls last through the
  // loop. Program commands answer with {"ran": name}, which shows below that the right handler
  // ran.
  auto h = make_app(recording_builder());
  for (const Page& page : pages) {
    // Several pages share a label, so a window is opened only the first time its label turns up.
    auto window = h.backend->window(page.window);
    if (!window) window = open_window(h, page.window);
    ASSERT_TRUE(window);
    for (const std::string& command : commands) {
      SCOPED_TRACE(fmt::format("{} in {} ({}) calls {}", page.url, page.window, page.top ? "top" : "frame", command));
      // The page URL and the top-level flag travel with each call, so the window need not navigate
      // between cases.
      auto future = window->call(command, nlohmann::json::object(), page.url, page.top);
      Reply reply = wait_reply(*h.backend, future);
      // A top-level page gets past the grants here whatever its origin or window, and then fails
      // because the command does not exist. The same call from a frame falls to the last branch
      // and gets the ACL refusal.
      if (command == fw::channel_fetch_command && page.top) {
        // Exempt from the grants; this framework pushes channel messages and has no fetch.
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.value(), fmt::format("Command {} not found", command));
      } else if (page.granted.contains(command)) {
        ASSERT_TRUE(reply.ok) << reply.json_text;
        // Window commands are answered by the framework with null and not by a recording handler,
        // so they are told apart by their reply here and by the window's call log below.
        if (window_commands.contains(command)) EXPECT_EQ(reply.json_text, "null");
        else EXPECT_EQ(reply.value(), (nlohmann::json{{"ran", command}}));
      } else {
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.value(), fmt::format("Command {} not allowed by ACL", command));
      }
    }
  }
  // The granted window commands reached the window itself.
  auto calls = h.backend->window("main")->snapshot().calls;
  // Two pages hold cloud_and_window and each calls every command once, which makes two drags and
  // two toggles. A higher count would mean that a call answered with a refusal had still reached
  // the window.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "drag"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "toggle-maximize"), 2);
}

}  // namespace
}  // namespace tovi::test
