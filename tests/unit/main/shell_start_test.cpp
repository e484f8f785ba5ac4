// The program's start-up pieces on the headless backend: the command dispatcher behind
// the real grants, the window/tray/second-instance handlers, and the setup step.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <set>

#include "cloud_client/connection.h"
#include "cloud_client/connection_commands.h"
#include "cloud_client/log_plugin.h"
#include "cloud_client/page_scripts.h"
#include "cloud_client/run.h"
#include "cloud_client/setup.h"
#include "cloud_updates/cloud_updates.h"
#include "desktop_model_auth/model_auth.h"
#include "main/program.h"
#include "cloud_client/stored_connection.h"
#include "cloud_client/window_handlers.h"
#include "framework/app/app_core.h"
#include "support/program_app.h"
#include "logging/log.h"
#include "tovi/build_config.h"

namespace tovi::test {
namespace {

namespace cc = tovi::cloud_client;
using fw::headless::Reply;

fw::Builder shell_builder() {
  fw::Builder builder;
  builder.manage<tovi::desktop_model_auth::ModelAuth>().manage<cc::Connection>().manage<tovi::cloud_updates::CloudUpdates>();
  fw::CommandRegistry registry;
  cc::register_connection_commands(registry);
  for (auto& add : main::shell_parts().commands) add(registry);
  builder.commands(std::move(registry));
  builder.on_window_event(cc::on_main_window_event);
  return builder;
}

std::string cloud_page() { return fmt::format("https://{}/tovi-bot/bot/chat", build::cloud_host); }

TEST(DispatcherTest, ConnectionInfoIsAnsweredAtOnceOnTheMainThreadInItsMemberOrder) {
  UserFolders folders;
  auto h = make_app(shell_builder());
  auto main = open_window(h, "main");
  auto future = main->call("cloud_connection_info", nlohmann::json::object());
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Reply reply = future.get();
  ASSERT_TRUE(reply.ok) << reply.json_text;
  EXPECT_EQ(reply.json_text, fmt::format(R"({{"profile":"cloud-client","serverOrigin":"{}","protocolVersion":1,)"
                                         R"("shellVersion":"1.0.11","error":null}})",
                                         build::cloud_app_url));
}

struct TaskCase {
  std::string command;
  nlohmann::json args;
  std::string rejection;
};

TEST(DispatcherTest, TaskCommandsDecodeTheirArgumentsInOrderBeforeRunning) {
  using fw::bridge_error::invalid_argument;
  using fw::bridge_error::missing_key;
  const std::string unavailable(cc::feature_unavailable_message);
  const std::string unverified(cc::unverified_connection_message);
  const nlohmann::json key = {{"version", "1"}, {"provider", "p"}, {"baseUrl", "https://x"}, {"apiKey", "k"}};
  const nlohmann::json business = {{"expectedAccountId", "a"}, {"serverId", "s"}, {"version", "v"},
                                   {"siteId", nullptr},        {"cancel", false}};
  auto without = [](nlohmann::json j, const char* k) {
    j.erase(k);
    return j;
  };
  auto with_cancel_text = business;
  with_cancel_text["cancel"] = "yes";
  auto with_bot = business;
  with_bot["botId"] = 3;
  auto j = [](const char* text) { return nlohmann::json::parse(text); };
  const std::vector<TaskCase> cases = {
      // Without a body channel the opening runs, and is refused: no handshake verified the page.
      {"start_model_channel", j("{}"), std::string(cloud_client::unverified_connection_message)},
      {"start_model_channel", j(R"({"onBody":null})"), std::string(cloud_client::unverified_connection_message)},
      {"start_model_channel", j(R"({"onBody":5})"), invalid_argument("start_model_channel", "onBody", "a channel")},
      {"store_model_keys", j("{}"), missing_key("store_model_keys", "actor")},
      {"store_model_keys", j(R"({"actor":"me"})"), missing_key("store_model_keys", "keys")},
      // Decoded in both forms, then refused: this page's connection was never verified.
      {"store_model_keys", nlohmann::json{{"actor", "me"}, {"keys", nlohmann::json::array({key})}}, unverified},
      {"store_model_keys", j(R"({"actor":"me","keys":[["1","p","https://x","k"]]})"), unverified},
      {"store_model_keys", nlohmann::json{{"actor", "me"}, {"keys", nlohmann::json::array({without(key, "apiKey")})}},
       invalid_argument("store_model_keys", "keys", "a list of model keys: missing field `apiKey`")},
      {"store_model_keys", j(R"({"actor":"me","keys":[["1","p","https://x"]]})"),
       invalid_argument("store_model_keys", "keys",
                        "a list of model keys: invalid length 3, expected struct ModelKeyInput with 4 elements")},
      {"store_model_keys", j(R"({"actor":"me","keys":[{"version":1,"provider":"p","baseUrl":"u","apiKey":"k"}]})"),
       invalid_argument("store_model_keys", "keys", "a list of model keys: invalid type: integer, expected a string")},
      {"store_model_keys", j(R"({"actor":"me","keys":["k"]})"),
       invalid_argument("store_model_keys", "keys",
                        "a list of model keys: invalid type: string, expected struct ModelKeyInput")},
      {"store_model_keys", j(R"({"actor":"me","keys":{}})"),
       invalid_argument("store_model_keys", "keys", "a list of model keys")},
      {"model_auth_begin", j("{}"), missing_key("model_auth_begin", "provider")},
      {"model_auth_begin", j(R"({"provider":1})"), invalid_argument("model_auth_begin", "provider", "a string")},
      {"model_auth_begin", j(R"({"provider":"xai"})"), "Model sign-in requires the current verified secure App connection."},
      {"model_auth_finish", j("{}"), missing_key("model_auth_finish", "attemptId")},
      {"model_auth_finish", j(R"({"attemptid":"x"})"), missing_key("model_auth_finish", "attemptId")},
      {"model_auth_cancel", j(R"({"attemptId":1})"), invalid_argument("model_auth_cancel", "attemptId", "a string")},
      // Decoded, then refused: no handshake verified the page.
      {"authorize_business", business, "业务登录仅可由可信的 App 连接发起。"},
      {"authorize_business", without(business, "cancel"), "业务登录仅可由可信的 App 连接发起。"},  // cancel is optional
      {"authorize_business", with_cancel_text,
       invalid_argument("authorize_business", "cancel", "true, false or null")},
      {"authorize_business", without(without(business, "cancel"), "expectedAccountId"),
       missing_key("authorize_business", "expectedAccountId")},
      {"authorize_business", with_bot, invalid_argument("authorize_business", "botId", "a string or null")},
      {"mcp_login", j(R"({"requestId":"r"})"), "MCP 登录仅可由可信的 App 连接发起。"},
      {"mcp_login", j(R"({"url":"https://x"})"), missing_key("mcp_login", "requestId")},
      {"cloud_request_shell_update", j("{}"), missing_key("cloud_request_shell_update", "locale")},
  };

  UserFolders folders;
  auto h = make_app(shell_builder());
  auto main = open_window(h, "main");
  main->load_page(*url::Url::parse(cloud_page()));
  for (const TaskCase& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto future = main->call(c.command, c.args);
    Reply reply = wait_reply(*h.backend, future);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value(), c.rejection);
  }
}

// The registry and the permission files name the same commands: a command nobody may
// call, or a grant for a command that does not exist, is a build defect.
TEST(DispatcherTest, TheRegistryHoldsExactlyTheCommandsOfThePermissionManifestAndEachIsGranted) {
  fw::CommandRegistry registry;
  cc::register_connection_commands(registry);
  for (auto& add : main::shell_parts().commands) add(registry);
  EXPECT_TRUE(registry.duplicates().empty());
  const std::vector<std::string> names = registry.names();
  const std::set<std::string> registered(names.begin(), names.end());
  EXPECT_EQ(registered.size(), names.size());

  const fw::AppContext context = program_context();
  std::set<std::string> in_manifest;
  for (const auto& [id, permission] : context.acl.app_manifest.permissions)
    in_manifest.insert(permission.allow.begin(), permission.allow.end());
  EXPECT_EQ(registered, in_manifest);
  for (const auto& name : registered) EXPECT_TRUE(context.acl.resolved.allowed.count(name)) << name;
}

TEST(DispatcherTest, NamesAreMatchedWholeAndCaseSensitively) {
  UserFolders folders;
  auto h = make_app(shell_builder());
  auto main = open_window(h, "main");
  for (const char* name : {"Connect_cloud", "connect_cloud ", "connect", "cloud_connection_infos", "CONNECT_CLOUD"}) {
    fw::PageCall call(name, nlohmann::json::object(), nullptr, nullptr);
    EXPECT_FALSE(h.app->core().command_handler(*h.app, call)) << name;
  }
}

TEST(WindowHandlersTest, ClosingMainOnlyHidesItWhileOtherWindowsClose) {
  UserFolders folders;
  auto h = make_app(shell_builder());
  auto main = open_window(h, "main");
  auto login = open_window(h, "business-login-7");
  main->request_close();
  EXPECT_FALSE(main->snapshot().destroyed);
  EXPECT_FALSE(main->snapshot().visible);
  EXPECT_TRUE(h.app->get_window("main"));
  login->request_close();
  EXPECT_TRUE(login->snapshot().destroyed);
  EXPECT_FALSE(h.app->get_window("business-login-7"));
  // Other events of main change nothing.
  fw::WindowEvent focus(fw::WindowEventKind::focused);
  cc::on_main_window_event(fw::Window(main), focus);
  EXPECT_EQ(main->snapshot().calls, std::vector<std::string>{"hide"});
}

TEST(WindowHandlersTest, TrayItemsAreMatchedExactly) {
  UserFolders folders;
  auto h = make_app(shell_builder());
  auto main = open_window(h, "main");
  main->set_minimized(true);
  for (const char* id : {"Open", "open ", "ope", "OPEN", "quit", "quit-cloud ", "Quit-cloud", ""})
    cc::on_tray_menu_event(*h.app, id);
  EXPECT_TRUE(main->snapshot().calls.empty());
  EXPECT_FALSE(h.backend->quit_code());

  cc::on_tray_menu_event(*h.app, "open");
  EXPECT_EQ(main->snapshot().calls, (std::vector<std::string>{"show", "focus"}));  // no unminimize
  EXPECT_TRUE(main->snapshot().minimized);
  cc::on_tray_menu_event(*h.app, "quit-cloud");
  EXPECT_EQ(h.backend->quit_code(), 0);
}

TEST(WindowHandlersTest, ASecondLaunchShowsRestoresAndFocusesMainIgnoringItsArguments) {
  UserFolders folders;
  auto h = make_app(shell_builder());
  cc::on_second_instance(*h.app, {"tovi-bot"}, "/");  // no window yet: nothing happens
  auto main = open_window(h, "main");
  main->request_close();
  main->set_minimized(true);
  cc::on_second_instance(*h.app, {"tovi-bot", "https://evil.example/", "--flag"}, "/tmp");
  auto record = main->snapshot();
  EXPECT_EQ(record.calls, (std::vector<std::string>{"hide", "show", "unminimize", "focus"}));
  EXPECT_TRUE(record.visible);
  EXPECT_FALSE(record.minimized);
  EXPECT_TRUE(record.navigations.empty());
}

class SetupTest : public ::testing::Test {
 protected:
  UserFolders folders;
  std::filesystem::path app_data() const { return folders.data() / std::string(build::identifier); }
};

TEST_F(SetupTest, AFirstStartOpensMainOnTheLocalPageWithAFreshProfileFolder) {
  auto builder = shell_builder();
  builder.setup(cc::setup_app);
  auto h = make_app(std::move(builder));
  ASSERT_TRUE(cc::setup_app(*h.app).has_value());
  h.backend->drain();
  auto main = h.backend->window("main");
  ASSERT_TRUE(main);
  const fw::WindowPlan& plan = main->plan();
  EXPECT_EQ(main->current_url()->href(), "tovi://localhost/");

  cc::Profile profile = **h.app->state<cc::Connection>().profile.lock();
  ASSERT_TRUE(plan.data_directory);
  EXPECT_EQ(*plan.data_directory, app_data() / "webviews" / cc::hex_lower(profile));
  EXPECT_EQ(plan.data_directory->filename().string().size(), 32u);
  EXPECT_FALSE(**h.app->state<cc::Connection>().stored.lock());

  EXPECT_EQ(plan.inner_size.width, 1109);
  EXPECT_EQ(plan.inner_size.height, 676);
  ASSERT_TRUE(plan.min_inner_size);
  EXPECT_EQ(plan.min_inner_size->width, 720);
  EXPECT_EQ(plan.min_inner_size->height, 560);
  EXPECT_FALSE(plan.max_inner_size);

  ASSERT_EQ(plan.init_scripts.size(), 3u);
  EXPECT_EQ(plan.init_scripts[0].source, cc::abort_signal_any_polyfill());
  EXPECT_EQ(plan.init_scripts[1].source, cc::updater_flag_script(true));
  EXPECT_EQ(plan.init_scripts[2].source, cc::cloud_client_script());
  for (const auto& script : plan.init_scripts) EXPECT_TRUE(script.main_frame_only);
  EXPECT_TRUE(plan.on_page_load && plan.on_navigation && plan.on_new_window);

  auto menu = h.backend->menu();
  ASSERT_TRUE(menu);
  std::vector<std::string> titles;
  for (const auto& sub : menu->submenus) titles.push_back(sub.text);
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "Window", "Help"}));
  EXPECT_EQ(menu->about.name, "Tovi Bot");
  EXPECT_EQ(menu->about.version, "1.0.11");

  auto trays = h.backend->tray_icons();
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(trays[0].id, "vuvavoz-cloud");
  EXPECT_EQ(trays[0].tooltip, "Tovi Bot");
  EXPECT_EQ(trays[0].image.rgba.size(), 16384u);
  ASSERT_EQ(trays[0].menu.size(), 2u);
  EXPECT_EQ(trays[0].menu[0].id, "open");
  EXPECT_EQ(trays[0].menu[0].text, "Open Tovi Bot");
  EXPECT_EQ(trays[0].menu[1].id, "quit-cloud");
  EXPECT_EQ(trays[0].menu[1].text, "Quit");
  EXPECT_EQ(trays[0].menu[1].accelerator, std::optional<std::string>("CmdOrCtrl+KeyQ"));
  trays[0].on_menu_event("quit-cloud");
  EXPECT_EQ(h.backend->quit_code(), 0);
}

TEST_F(SetupTest, ARememberedDeploymentOfTheBuiltInCloudKeepsItsProfileFolder) {
  cc::StoredConnection record{std::string(build::cloud_app_url), "dep-1", {}};
  for (std::size_t i = 0; i < record.profile.size(); ++i) record.profile[i] = static_cast<std::uint8_t>(i * 17);
  ASSERT_TRUE(cc::save_stored_connection(fw::Result<std::filesystem::path>(app_data()), record));
  auto h = make_app(shell_builder());
  ASSERT_TRUE(cc::setup_app(*h.app).has_value());
  auto main = h.backend->window("main");
  EXPECT_EQ(main->plan().data_directory->filename().string(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(**h.app->state<cc::Connection>().stored.lock(), record);
}

TEST_F(SetupTest, FailuresCarryTheirTexts) {
  {
    // The remembered deployment is already in Connection when the window list is found empty.
    cc::StoredConnection record{std::string(build::cloud_app_url), "dep-2", {}};
    record.profile.fill(0x5a);
    ASSERT_TRUE(cc::save_stored_connection(fw::Result<std::filesystem::path>(app_data()), record));
    auto h = make_app(shell_builder(), [](fw::AppContext& c) { c.config.windows.clear(); });
    auto result = cc::setup_app(*h.app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Missing cloud window");
    EXPECT_FALSE(h.backend->window("main"));
    EXPECT_EQ(**h.app->state<cc::Connection>().profile.lock(), record.profile);
    EXPECT_EQ(**h.app->state<cc::Connection>().stored.lock(), record);
    std::filesystem::remove(app_data() / "cloud-deployment.json");
  }
  {
    auto h = make_app(shell_builder(), [](fw::AppContext& c) { c.config.plugins.erase("updater"); });
    ASSERT_TRUE(cc::setup_app(*h.app).has_value());
    EXPECT_EQ(h.backend->window("main")->plan().init_scripts[1].source, cc::updater_flag_script(false));
  }
  {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    auto h = make_app(shell_builder());
    auto result = cc::setup_app(*h.app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "无法读取客户端连接状态。");
  }
}

// run() without its context thread and event loop: the components in their order, the
// three states with their first values, and the handlers, seen through what they do.
TEST(StartUpTest, TheAssembledAppHasItsComponentsStatesAndHandlersAndLogsTheStartLineFirst) {
  UserFolders folders;
  auto h = make_app(cc::assemble_app(main::shell_parts()));
  ASSERT_TRUE(h.app);
  std::vector<std::string> names;
  for (fw::Component* c : h.app->core().components()) names.emplace_back(c->name());
  EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "log", "opener", "window-state"}));
  EXPECT_TRUE(logging::enabled(logging::target::cloud_client, logging::Level::info));

  {
    auto auth = h.app->state<tovi::desktop_model_auth::ModelAuth>().state.lock();
    ASSERT_TRUE(auth);
    EXPECT_FALSE((*auth)->current);
    EXPECT_EQ((*auth)->generation, 0u);
  }
  {
    auto& connection = h.app->state<cc::Connection>();
    EXPECT_EQ(**connection.pending_error.lock(), std::nullopt);
    EXPECT_EQ(connection.load_generation.load(), 0u);
    EXPECT_EQ(**connection.stored.lock(), std::nullopt);
    EXPECT_NE(**connection.profile.lock(), cc::Profile{});  // drawn, not zeroed
    EXPECT_FALSE(connection.connecting.load());
    EXPECT_FALSE(connection.verified.load());
    EXPECT_FALSE(connection.identity_changed.load());
  }
  {
    auto updates = h.app->state<tovi::cloud_updates::CloudUpdates>().status_snapshot();
    ASSERT_TRUE(updates);
    EXPECT_EQ(updates->to_json().dump(), R"({"version":null,"phase":"idle","downloaded":0,"total":null})");
  }

  // The setup hook builds main; the window-event listener keeps it on close; the command
  // handler answers the local page.
  ASSERT_TRUE(h.app->core().setup_hook);
  ASSERT_TRUE(h.app->core().setup_hook(*h.app).has_value());
  h.backend->drain();
  auto main = h.backend->window("main");
  ASSERT_TRUE(main);
  main->request_close();
  EXPECT_FALSE(main->snapshot().destroyed);
  EXPECT_FALSE(main->snapshot().visible);
  auto info = main->call("cloud_connection_info", nlohmann::json::object());
  ASSERT_EQ(info.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(info.get().ok);

  h.app->cleanup_before_exit();  // gives the instance guard back; the log stays
  // Threads that end after the clean-up still have their last lines written.
  EXPECT_TRUE(logging::enabled(logging::target::cloud_client, logging::Level::info));
  logging::info(logging::target::cloud_client, "[cloud-client] after clean-up");
  logging::uninstall();
  std::ifstream file(folders.root() / "state" / std::string(build::identifier) / "logs" / "quenlix-desktop.log");
  std::string first;
  ASSERT_TRUE(std::getline(file, first));
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  \[cloud-client\] started version=1\.0\.11 platform=linux)")))
      << first;
  std::string rest((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(rest.find("[cloud-client] after clean-up\n"), std::string::npos) << rest;
}

TEST(StartUpTest, ALogFolderThatCannotBeResolvedFailsTheBuild) {
  UserFolders folders;
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  fw::Builder builder;
  builder.component(cc::cloud_log_plugin());
  auto built = std::move(builder).build(std::make_unique<fw::headless::HeadlessBackend>(), program_context());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message.rfind("log: ", 0), 0u) << built.error().message;
  EXPECT_FALSE(logging::enabled(logging::target::cloud_client, logging::Level::info));
}

}  // namespace
}  // namespace tovi::test
