// authorize_business and mcp_login on the headless backend, with the account check and
// the callback going to the scripted HTTPS peer.

#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include <future>

#include "business_login/authorize_business.h"
#include "business_login/login_slot.h"
#include "business_login/mcp_login.h"
#include "cloud_client/connection.h"
#include "framework/app/runtime.h"
#include "support/program_app.h"
#include "unit/business_login/cloud_peer.h"

using namespace std::chrono_literals;
using namespace tovi::business_login;
using nlohmann::json;

namespace tovi::test {
namespace {

// The cloud's host, used here only to place the session cookie. The paths below are matched
// exactly by the scripted peer, so srv-1 in session_path has to equal the server_id that args()
// sets.
const std::string host(build::cloud_host);
const std::string app_url(build::cloud_app_url);
const std::string login_host(build::merchant_login_host);
const std::string me_path = "/tovi-bot/bot/api/me";
const std::string session_path = "/tovi-bot/bot/api/plugins/servers/srv-1/business-session";
// Doubles as part of the window labels: the tests find a login window by a fixed prefix followed
// by this text, so the id has to reach the label unaltered.
const std::string request_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

class AuthorizeBusinessTest : public CloudPeerTest {
 protected:
  // The base goes first because it starts the peer that is scripted at the end. The cloud page in
  // the main window and the verified connection are conditions for being accepted as caller; the
  // session cookie is needed for the account check.
  void SetUp() override {
    CloudPeerTest::SetUp();
    fw::Builder builder;
    builder.manage<cloud_client::Connection>();
    h_ = make_app(std::move(builder));
    ASSERT_TRUE(h_.app);
    main_ = open_window(h_, "main");
    ASSERT_TRUE(main_);
    main_->load_page(*url::Url::parse(app_url + "/chat"));
    main_->set_cookies({{"better-auth.session_token", "s1", host, "/", true, true, std::nullopt}});
    // Set by hand, since nothing here goes through a real connection check.
    h_.app->state<cloud_client::Connection>().verified = true;
    // The account id in this answer equals expected_account_id in args(), so the account check
    // passes unless a test scripts another answer.
    server_->script({{me_path, {{"status", 200}, {"body", R"({"user":{"id":"acct-1"}})"}}},
                     {session_path, {{"status", 200}}}});
  }

  // A complete, valid request for a merchant login. It is returned by value, so a test can change
  // its copy without touching the next one.
  AuthorizeBusinessArgs args() const {
    AuthorizeBusinessArgs a;
    a.expected_account_id = "acct-1";
    a.server_id = "srv-1";
    a.version = "5";
    a.site_id = "42";
    a.request_id = request_id;
    return a;
  }

  BusinessLoginServices services() {
    return {factory(),
            [this](const fw::Window&) -> fw::Result<std::string> {
              ++channels_;
              return std::string("channel-1");
            }};
  }

  // Starts the command as a task; the test thread is the main thread and drains it.
  std::future<fw::CommandResult> start(AuthorizeBusinessArgs a, fw::Window caller) {
    auto promise = std::make_shared<std::promise<fw::CommandResult>>();
    auto future = promise->get_future();
    h_.app->runtime().spawn([caller, a = std::move(a), s = services(), promise]() -> asio::awaitable<void> {
      fw::CommandResult result = co_await authorize_business(caller, a, s);
      promise->set_value(std::move(result));
    });
    return future;
  }
  std::string finish(std::future<fw::CommandResult>& answer, std::chrono::milliseconds limit = 10s) {
    h_.backend->drain_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, limit);
    if (answer.wait_for(0s) != std::future_status::ready) return "(no answer)";
    auto result = answer.get();
    if (!result) return result.error();
    return result->dump();
  }
  std::string run(AuthorizeBusinessArgs a) { return run(std::move(a), fw::Window(main_)); }
  std::string run(AuthorizeBusinessArgs a, fw::Window caller) {
    auto answer = start(std::move(a), std::move(caller));
    return finish(answer);
  }
  std::shared_ptr<fw::headless::HeadlessWindowBackend> wait_window(const std::string& label) {
    h_.backend->drain_until([&] { return h_.backend->window(label) != nullptr; }, 10s);
    return h_.backend->window(label);
  }

  UserFolders folders_;
  HeadlessApp h_;
  std::shared_ptr<fw::headless::HeadlessWindowBackend> main_;
  int channels_ = 0;
};

TEST_F(AuthorizeBusinessTest, EveryRefusalBeforeTheSlotMakesNoAccountRequest) {
  struct Case {
    const char* what;
    std::function<void(AuthorizeBusinessArgs&)> change;
    std::string expected;
  };
  // Every row spoils a request that is otherwise valid, so its message can be traced to that one
  // change. The last row swaps the request id for a complete bot and challenge pair, which leaves
  // the absent loginUrl as the reason.
  const std::vector<Case> cases = {
      {"no siteId without bot", [](auto& a) { a.site_id.reset(); }, std::string(invalid_site_message)},
      {"siteId 0123", [](auto& a) { a.site_id = "0123"; }, std::string(invalid_site_message)},
      {"serverId with a dot", [](auto& a) { a.server_id = "a.b"; }, std::string(invalid_site_message)},
      {"botId alone", [](auto& a) { a.bot_id = "b"; }, std::string(invalid_bot_request_message)},
      {"both ids", [](auto& a) { a.challenge_id = request_id; a.bot_id = "b"; }, std::string(invalid_request_id_message)},
      {"bad requestId", [](auto& a) { a.request_id = "x"; }, std::string(invalid_request_id_message)},
      {"cancel without an id", [](auto& a) { a.request_id.reset(); a.cancel = true; },
       "请提供本次商家登录的请求标识。"},
      {"service page without loginUrl", [](auto& a) { a.request_id.reset(); a.bot_id = "b"; a.challenge_id = request_id; },
       std::string(invalid_login_url_message)},
  };
  for (const auto& c : cases) {
    auto a = args();
    c.change(a);
    EXPECT_EQ(run(a), c.expected) << c.what;
  }
  // The caller: another window, the local page, an unverified connection.
  auto other = open_window(h_, "other");
  // Shows the same page as the main window, so the page cannot be what gets it refused.
  other->load_page(*url::Url::parse(app_url + "/chat"));
  EXPECT_EQ(run(args(), fw::Window(other)), business_caller_message);
  main_->load_page(*url::Url::parse("tovi://localhost/"));
  EXPECT_EQ(run(args()), business_caller_message);
  // Back on an accepted page, so the next refusal can only come from the unverified connection.
  main_->load_page(*url::Url::parse(app_url + "/chat"));
  h_.app->state<cloud_client::Connection>().verified = false;
  EXPECT_EQ(run(args()), business_caller_message);
  // The record is not cleared during the test, so this covers the whole table and the three
  // callers.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(AuthorizeBusinessTest, ALoginRelaysTheSessionAndClosesItsWindow) {
  auto answer = start(args(), fw::Window(main_));
  auto login = wait_window("business-login-local-" + request_id);
  ASSERT_TRUE(login);
  auto plan = login->plan();
  EXPECT_EQ(plan.title, merchant_window_title);
  EXPECT_EQ(plan.inner_size.width, 1120);
  EXPECT_EQ(plan.inner_size.height, 630);
  // An outside site is shown here, so the window must not give it the page bridge or any init
  // script.
  EXPECT_FALSE(plan.page_bridge);
  EXPECT_FALSE(plan.data_directory);
  EXPECT_TRUE(plan.init_scripts.empty());
  EXPECT_EQ(plan.url.external->href(), "https://" + login_host + "/sup/login.jsp?siteId=42");
  // A second login meanwhile meets the busy slot, without an account check of its own.
  auto second = args();
  // A different id, so the refusal comes from the occupied slot and not from a repeated request.
  second.request_id = "1f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(run(second), login_window_busy_message);

  login->load_page(*url::Url::parse("https://" + login_host + "/main_menu"));
  // The site cookie says 77 although the login was asked for site 42. The body expected below
  // carries 77, so the site the merchant really logged in to is the one reported.
  login->set_cookies({{"fx_admin_token", "merchant-token", login_host, "/", true, true, std::nullopt},
                      {"fx_admin_siteId", "77", login_host, "/", true, false, std::nullopt}});
  EXPECT_EQ(finish(answer), "true");
  auto calls = login->snapshot().calls;
  EXPECT_NE(std::find(calls.begin(), calls.end(), "close"), calls.end());
  auto main_calls = main_->snapshot().calls;
  EXPECT_NE(std::find(main_calls.begin(), main_calls.end(), "focus"), main_calls.end());

  auto seen = server_->requests();
  // Two requests in all: the refused second login added none.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], me_path);
  EXPECT_EQ(seen[1]["path"], session_path);
  // Compared as text, so the alphabetical key order counts too. The version comes from args() and
  // the channel from services().
  EXPECT_EQ(seen[1]["body"],
            R"({"siteId":"77","token":"merchant-token","toviClient":{"channel":"channel-1","type":"desktop"},"version":"5"})");
  EXPECT_EQ(channels_, 1);

  // The slot is free again.
  server_->clear_requests();
  auto again = start(second, fw::Window(main_));
  ASSERT_TRUE(wait_window("business-login-local-" + second.request_id.value()));
  // Ended here: the slot is the process's, and the next test must find it free.
  second.cancel = true;
  // The cancel itself answers "false", and so does the login it ends.
  EXPECT_EQ(run(second), "false");
  EXPECT_EQ(finish(again), "false");
}

TEST_F(AuthorizeBusinessTest, CancelBeforeTheLoginAndCancelWhileTheWindowIsOpen) {
  auto cancel = args();
  cancel.cancel = true;
  // A cancel is recognised by its request id alone; an empty server id, which a login could not
  // use, must not get it refused.
  cancel.server_id = "";
  EXPECT_EQ(run(cancel), "false");
  EXPECT_EQ(run(args()), "false");  // consumed by the remembered cancel: no check, no window
  EXPECT_TRUE(server_->requests().empty());

  // The same id opens a window this time, so a remembered cancel is spent on one login.
  auto answer = start(args(), fw::Window(main_));
  auto login = wait_window("business-login-local-" + request_id);
  ASSERT_TRUE(login);
  EXPECT_EQ(run(cancel), "false");
  EXPECT_EQ(finish(answer), "false");
  auto calls = login->snapshot().calls;
  EXPECT_NE(std::find(calls.begin(), calls.end(), "close"), calls.end());
  auto main_calls = main_->snapshot().calls;
  // A cancelled login closes its window but, unlike a successful one, does not bring the main
  // window forward.
  EXPECT_EQ(std::find(main_calls.begin(), main_calls.end(), "focus"), main_calls.end());
  EXPECT_EQ(server_->requests().size(), 1u);  // the account check only
}

TEST_F(AuthorizeBusinessTest, AnOpenMcpWindowRefusesTheLoginAfterTheAccountCheck) {
  // Opened directly, without taking the slot, so it is the window's label that makes the login
  // busy. Unlike the occupied slot, this is noticed only after the account check, hence the one
  // request below.
  auto mcp = open_window(h_, "mcp-login-" + request_id);
  ASSERT_TRUE(mcp);
  EXPECT_EQ(run(args()), login_window_busy_message);
  EXPECT_EQ(server_->requests().size(), 1u);
  (void)mcp->close();
  // Lets the close take effect before the next login looks at the open windows.
  h_.backend->drain();
  server_->script({{me_path, {{"status", 401}, {"body", "{}"}}}});
  EXPECT_EQ(run(args()), "无法核验发起商家登录的账号。");  // the slot was free again
  // The peer confirms the account again below, so the missing session cookie is the only reason
  // left for a refusal.
  main_->set_cookies({});
  server_->script({{me_path, {{"status", 200}, {"body", R"({"user":{"id":"acct-1"}})"}}}});
  EXPECT_EQ(run(args()), "请先登录 Tovi Bot。");
}

TEST_F(AuthorizeBusinessTest, McpLoginOpensRetitlesAndCloses) {
  auto open = [&](std::optional<std::string> url, std::string id = request_id) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    h_.app->runtime().spawn([app = *h_.app, id, url, promise]() -> asio::awaitable<void> {
      auto result = co_await open_mcp_login_window(app, id, url);
      promise->set_value(result ? "ok" : result.error().message);
    });
    h_.backend->drain_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 5s);
    return future.get();
  };
  const std::string label = "mcp-login-" + request_id;
  EXPECT_EQ(open("https://127.0.0.1/mcp/login"), "ok");
  auto window = h_.backend->window(label);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->snapshot().title, "MCP 登录 · 127.0.0.1 · Tovi Bot");
  EXPECT_FALSE(window->plan().page_bridge);
  EXPECT_FALSE(window->plan().on_page_load);
  EXPECT_FALSE(window->try_navigate(*url::Url::parse("http://127.0.0.1/plain")));
  EXPECT_FALSE(window->try_navigate(*url::Url::parse("https://u:p@auth.example/")));
  EXPECT_TRUE(window->try_navigate(*url::Url::parse("https://auth.example:8443/next")));
  EXPECT_EQ(window->snapshot().title, "MCP 登录 · auth.example · Tovi Bot");

  EXPECT_EQ(open("https://127.0.0.1/again"), login_window_busy_message);
  EXPECT_EQ(open("https://127.0.0.1/again", "1f8fad5b-d9cb-469f-a165-70867728950e"), login_window_busy_message);
  EXPECT_EQ(open("", "1f8fad5b-d9cb-469f-a165-70867728950e"), "登录地址无效。");
  EXPECT_EQ(open("https://127.0.0.1/" + std::string(4097 - 18, 'a')), "登录地址无效。");
  EXPECT_EQ(open("http://127.0.0.1/"), "MCP 登录需要无内嵌凭据的 HTTPS 地址。");
  EXPECT_EQ(open("https://u@127.0.0.1/"), "MCP 登录需要无内嵌凭据的 HTTPS 地址。");
  EXPECT_EQ(open(std::nullopt, "0f8fad5b-d9cb-469f-a165-70867728950"), "登录请求标识无效。");
  EXPECT_EQ(open(std::nullopt, "1f8fad5b-d9cb-469f-a165-70867728950e"), "ok");  // no such window: nothing
  EXPECT_FALSE(window->snapshot().destroyed);
  EXPECT_EQ(open(std::nullopt, "0F8FAD5B-D9CB-469F-A165-70867728950E"), "ok");  // another label
  EXPECT_FALSE(window->snapshot().destroyed);
  EXPECT_EQ(open(std::nullopt), "ok");
  h_.backend->drain();
  EXPECT_TRUE(window->snapshot().destroyed);
}

}  // namespace
}  // namespace tovi::test
