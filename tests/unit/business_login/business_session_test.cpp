#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include "support/test_urls.h"

#include "business_login/business_session.h"
#include "support/log_capture.h"
#include "support/nested_json.h"
#include "unit/business_login/cloud_peer.h"

using namespace std::chrono_literals;
using namespace tovi::business_login;
using nlohmann::json;
using tovi::url::Url;

namespace {

const std::string host(tovi::build::cloud_host);
const std::string session_path = "/tovi-bot/bot/api/plugins/servers/srv-1/business-session";
const std::string login_host(tovi::build::merchant_login_host);

Url u(const std::string& text) { return tovi::test::parse_url(text); }

// The window as the callback sees it: the session cookie and the login window's URL.
class Probe final : public WatchProbe {
 public:
  // Takes the state the watch also holds; with a state of its own, pages shown here would be
  // unknown to the watch.
  explicit Probe(SharedPageState state) : state_(std::move(state)) {}
  // Time stands still and sleeping returns at once, so no outcome here depends on waiting.
  std::chrono::steady_clock::time_point now() override { return {}; }
  void sleep(std::chrono::milliseconds) override {}
  bool login_window_exists() override { return true; }
  std::optional<std::string> session_cookie() override { return cookie; }
  std::optional<Url> login_window_url() override {
    ++url_reads;
    // The move happens before the URL is returned, so the read with this number already sees the
    // new page. Reads count from 1, so the default 0 leaves the page alone.
    if (url_reads == move_at_read) show("https://" + login_host + "/elsewhere");
    return url;
  }
  std::optional<std::vector<tovi::framework::Cookie>> login_cookies(std::span<const std::string_view>,
                                                                    const Url&) override {
    // The tests hand token and site id straight to the send, so there are no cookies to offer.
    return std::nullopt;
  }
  // Changes the window's URL and the last finished page together, as a completed navigation would.
  // The state stays locked for the whole call that records it.
  void show(const std::string& page) {
    url = u(page);
    record_page_load(**state_->lock(), *url, tovi::framework::PageLoadKind::finished);
  }

  std::optional<std::string> cookie;
  std::optional<Url> url;
  int url_reads = 0;
  // Number of the read at which the page moves, counted over the probe's lifetime. Tests therefore
  // set it relative to url_reads.
  int move_at_read = 0;

 private:
  SharedPageState state_;
};

class BusinessSessionTest : public tovi::test::CloudPeerTest {
 protected:
  void SetUp() override {
    CloudPeerTest::SetUp();
    probe_.show(page_);
  }

  MerchantLoginWatch watch(std::optional<std::string> cookie = "better-auth.session_token=abc") {
    probe_.cookie = cookie;
    auto base = u(std::string(tovi::build::cloud_app_url) + "/");
    ChannelOpener opener = [this](const tovi::framework::Window&) -> tovi::framework::Result<std::string> {
      ++channels_opened_;
      if (channel_error_) return tovi::framework::fail(tovi::framework::ErrorCode::failed, *channel_error_);
      return std::string(64, 'c');
    };
    return MerchantLoginWatch{tovi::framework::App(nullptr),
                              tovi::framework::Window(nullptr),
                              tovi::framework::Window(nullptr),
                              "business-login-local-x",
                              *base.join("api/plugins/servers/srv-1/business-session"),
                              "2.4.0",
                              "acct-9",
                              base,
                              cookie,
                              "42",
                              bot_id_,
                              challenge_id_,
                              token_,
                              state_,
                              std::make_shared<const LoginTarget>(target_),
                              factory(),
                              opener};
  }
  void answer(int status, const std::string& body = "") {
    server_->script({{session_path, {{"status", status}, {"body", body}}}});
  }
  std::optional<WatchResult> send(const MerchantLoginWatch& w) {
    return send_business_session(w, probe_, "tok-1", "42", u(page_));
  }
  static std::string text(const std::optional<WatchResult>& r) {
    if (!r) return "next poll";
    return *r ? (**r ? "true" : "false") : r->error().message;
  }
  std::shared_ptr<CancelToken> token_ = std::make_shared<CancelToken>();
  SharedPageState state_ = std::make_shared<tovi::os::Poisonable<LoginPageState>>();
  Probe probe_{state_};
  const std::string page_ = "https://" + login_host + "/main_menu";
  const LoginTarget target_{u("https://" + login_host + "/sup/login.jsp"), true};
  std::optional<std::string> bot_id_, challenge_id_;
  std::optional<std::string> channel_error_;
  int channels_opened_ = 0;
};

TEST_F(BusinessSessionTest, ThePostIsByteExactWithItsHeaders) {
  tovi::test::LogCapture logs;
  answer(200);
  EXPECT_EQ(text(send(watch())), "true");
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], session_path);
  // Text comparison, so key order and spacing are part of the contract. The 64 letters are what
  // the opener in watch() returns.
  EXPECT_EQ(seen[0]["body"], R"({"siteId":"42","token":"tok-1","toviClient":{"channel":")" + std::string(64, 'c') +
                                 R"(","type":"desktop"},"version":"2.4.0"})");
  EXPECT_EQ(header(seen[0], "x-quenlix-account-id"), "acct-9");
  EXPECT_EQ(header(seen[0], "origin"), "https://" + host);
  EXPECT_EQ(header(seen[0], "cookie"), "better-auth.session_token=abc");
  EXPECT_EQ(header(seen[0], "content-type"), "application/json");
  // The capture began before the send, so these are all its lines, and neither contains the token
  // or the cookie.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"INFO  [merchant-login] callback sending",
                                                        "INFO  [merchant-login] callback status=200"}));
}

TEST_F(BusinessSessionTest, BotIdentifiersOnlyTogetherAndAnEmptyCookieHeaderWithoutASession) {
  // Set before watch() is called, since the watch receives the ids when it is built.
  bot_id_ = "bot-1";
  challenge_id_ = "0f8fad5b-d9cb-469f-a165-70867728950e";
  answer(204);
  EXPECT_EQ(text(send(watch(std::nullopt))), "true");
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"], R"({"botId":"bot-1","challengeId":"0f8fad5b-d9cb-469f-a165-70867728950e","siteId":"42",)"
                             R"("token":"tok-1","toviClient":{"channel":")" + std::string(64, 'c') +
                                 R"(","type":"desktop"},"version":"2.4.0"})");
  // The header is sent but empty. header() gives nullopt for an absent one, which would not equal
  // "".
  EXPECT_EQ(header(seen[0], "cookie"), "");

  challenge_id_.reset();  // a bot id alone is not sent
  // The scripted answer stays in force; only the record is emptied, so that index 0 is the new
  // request.
  server_->clear_requests();
  EXPECT_EQ(text(send(watch())), "true");
  EXPECT_EQ(json::parse(server_->requests().at(0)["body"].get<std::string>()).count("botId"), 0u);
}

TEST_F(BusinessSessionTest, StatusAndRefusalTable) {
  struct Case {
    int status;
    std::string body;
    std::string result;
    std::string log;
  };
  const std::string other(not_accepted_message);
  const std::vector<Case> cases = {
      {200, "", "true", "INFO  [merchant-login] callback status=200"},
      {201, "", "true", "INFO  [merchant-login] callback status=201"},
      {202, "", "false", "INFO  [merchant-login] callback status=202"},
      {204, "", "true", "INFO  [merchant-login] callback status=204"},
      {302, "", other, "WARN  [merchant-login] callback status=302 reason=other"},
      {403, R"({"code":"copy_site"})", "副本需要登录另一家店铺，请使用其他店铺的商家账号。",
       "WARN  [merchant-login] callback status=403 reason=copy_site"},
      {403, R"({"code":"challenge_site","detail":1})", "商家与这台 Bot 已绑定的店铺不一致，请使用对应的商家账号。",
       "WARN  [merchant-login] callback status=403 reason=challenge_site"},
      {409, R"({"code":"grant_changed"})", "merchant_permission:grant_changed",
       "WARN  [merchant-login] callback status=409 reason=grant_changed"},
      {409, R"({"code":"merchant_read_required"})", "merchant_permission:merchant_read_required",
       "WARN  [merchant-login] callback status=409 reason=merchant_read_required"},
      {409, R"({"code":"copy_read_required"})", "merchant_permission:copy_read_required",
       "WARN  [merchant-login] callback status=409 reason=copy_read_required"},
      {409, R"({"code":"cap_transport"})", other, "WARN  [merchant-login] callback status=409 reason=cap_transport"},
      {409, R"({"code":"unknown"})", other, "WARN  [merchant-login] callback status=409 reason=other"},
      {500, "<html>oops</html>", other, "WARN  [merchant-login] callback status=500 reason=other"},
      {400, R"({"code":"copy_site","code":"copy_site"})", other, "WARN  [merchant-login] callback status=400 reason=other"},
      {400, R"({"code":7})", other, "WARN  [merchant-login] callback status=400 reason=other"},
      {400, R"({"nested":{"code":"copy_site"}})", other, "WARN  [merchant-login] callback status=400 reason=other"},
      {400, R"(["copy_site"])", other, "WARN  [merchant-login] callback status=400 reason=other"},
      {400, R"({"code":"copy_site"} x)", other, "WARN  [merchant-login] callback status=400 reason=other"},
      {400, R"({"code":"Copy_Site"})", other, "WARN  [merchant-login] callback status=400 reason=other"},
      {403, R"({"code":"copy_site","x":)" + tovi::test::nested_json(255) + "}",
       "副本需要登录另一家店铺，请使用其他店铺的商家账号。", "WARN  [merchant-login] callback status=403 reason=copy_site"},
      {403, R"({"code":"copy_site","x":)" + tovi::test::nested_json(256) + "}",  // 257 levels
       other, "WARN  [merchant-login] callback status=403 reason=other"},
  };
  for (const auto& c : cases) {
    tovi::test::LogCapture logs;
    answer(c.status, c.body);
    EXPECT_EQ(text(send(watch())), c.result) << c.status << " " << c.body;
    auto lines = logs.messages();
    EXPECT_EQ(lines.back(), c.log) << c.status << " " << c.body;
  }
}

TEST_F(BusinessSessionTest, StopsBeforeSendingWhenTheSessionChangedThePageMovedOrTheLoginWasCancelled) {
  answer(200);
  auto w = watch();
  // Changed after the watch was built, as if another account had signed in meanwhile. The send
  // stops before a channel is opened.
  probe_.cookie = "better-auth.session_token=other";
  EXPECT_EQ(text(send_business_session(w, probe_, "t", "1", u(page_))), account_switched_message);
  EXPECT_EQ(channels_opened_, 0);

  probe_.cookie = w.session_cookie;
  // The next URL read, the first one of this send, already finds the window elsewhere.
  probe_.move_at_read = probe_.url_reads + 1;  // moved before the channel is opened
  EXPECT_EQ(text(send(w)), "next poll");
  EXPECT_EQ(channels_opened_, 0);

  probe_.show(page_);
  // The first read still finds page_, so the channel is opened; the second read finds the window
  // moved and nothing is posted. The page is therefore checked on both sides of opening the
  // channel.
  probe_.move_at_read = probe_.url_reads + 2;  // moved while the channel was opened
  EXPECT_EQ(text(send(w)), "next poll");
  EXPECT_EQ(channels_opened_, 1);

  probe_.show(page_);
  // url_reads has already reached move_at_read, so the page stays put and the cancel alone
  // decides. It gives false, which ends the login, rather than another poll.
  token_->cancel();
  EXPECT_EQ(text(send(w)), "false");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(BusinessSessionTest, OneTimeLimitCoversTheReplyAndARefusalsBody) {
  // The refusal comes halfway through the limit and its body stalls after one byte; the
  // rest comes after the limit, though before the limit would end counted again from the
  // reply.
  tovi::test::LogCapture logs;
  server_->script({{session_path,
                    {{"status", 403}, {"body", R"({"code":"copy_site"})"}, {"delay_headers", 0.5}, {"body_split", 1},
                     {"delay_body", 0.8}}}});
  EXPECT_EQ(text(send_business_session(watch(), probe_, "tok-1", "42", u(page_), 1000ms)), callback_failed_message);
  EXPECT_EQ(logs.messages().back(), "WARN  [merchant-login] callback failed connect=false timeout=true");
}

TEST_F(BusinessSessionTest, ChannelAndConnectionFailures) {
  tovi::test::LogCapture logs;
  channel_error_ = "Desktop model transport is busy.";
  EXPECT_EQ(text(send(watch())), "Desktop model transport is busy.");
  EXPECT_EQ(logs.messages().back(), "WARN  [merchant-login] desktop channel setup failed");

  channel_error_.reset();
  auto w = watch();
  w.callback_url = u("https://" + host + ":1/nowhere");  // nothing listens there
  w.client_factory = [] {
    return tovi::net::BlockingClient::create({}).map_error([](auto e) {
      return tovi::framework::Error{tovi::framework::ErrorCode::failed, e.render()};
    });
  };
  EXPECT_EQ(text(send(w)), callback_failed_message);
  EXPECT_EQ(logs.messages().back(), "WARN  [merchant-login] callback failed connect=true timeout=false");

  w.client_factory = []() -> tovi::framework::Result<tovi::net::BlockingClient> {
    return tovi::framework::fail(tovi::framework::ErrorCode::failed,
                                 "暂时无法连接云服务，请检查网络和服务地址后重试。");
  };
  EXPECT_EQ(text(send(w)), "暂时无法连接云服务，请检查网络和服务地址后重试。");
}

}  // namespace
