#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include "business_login/account_check.h"
#include "unit/cloud_client/fake_window.h"
#include "unit/business_login/cloud_peer.h"
#include "support/nested_json.h"

using namespace std::chrono_literals;
using namespace tovi::business_login;
using nlohmann::json;

namespace {

const std::string host(tovi::build::cloud_host);
const std::string me_path = "/tovi-bot/bot/api/me";

class AccountCheckTest : public tovi::test::CloudPeerTest {
 protected:
  void answer(int status, const std::string& body) {
    server_->script({{me_path, {{"status", status}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body}}}});
  }
  tovi::framework::Result<std::optional<std::string>> check(const std::string& expected_id) {
    auto base = tovi::url::Url::parse(std::string(tovi::build::cloud_app_url) + "/");
    return check_business_account(tovi::test::window_of(main_), *base->join("api/plugins/servers/s1/business-session"),
                                  *base->join("api/me"), expected_id, factory());
  }
  void give_session_cookie() {
    main_->set_cookies(std::vector<tovi::framework::Cookie>{
        {"better-auth.session_token", "s3cr3t", host, "/", true, true, std::nullopt}});
  }

  std::shared_ptr<tovi::test::FakeWindow> main_ =
      std::make_shared<tovi::test::FakeWindow>("main", std::string(tovi::build::cloud_app_url) + "/chat");
};

TEST_F(AccountCheckTest, ReplyTable) {
  give_session_cookie();
  const std::string unverifiable(account_unverifiable_message);
  const std::string switched(account_switched_message);
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {200, R"({"user":{"id":"123"}})", "cookie better-auth.session_token=s3cr3t"},
      {203, R"({"user":{"id":"123","name":"x"},"more":1})", "cookie better-auth.session_token=s3cr3t"},
      {302, R"({"user":{"id":"123"}})", "cookie better-auth.session_token=s3cr3t"},  // not an error status
      {200, R"({"user":{"id":123}})", switched},  // a number is not a string
      {200, R"({"user":{"id":"124"}})", switched},
      {200, R"({"user":{}})", switched},
      {200, R"({"user":"123"})", switched},
      {200, R"([1,2])", switched},
      {200, "not json", unverifiable},
      {200, "", unverifiable},
      {200, R"({"user":{"id":"123"},"x":)" + tovi::test::nested_json(255) + "}",
       "cookie better-auth.session_token=s3cr3t"},
      {200, R"({"user":{"id":"123"},"x":)" + tovi::test::nested_json(256) + "}", unverifiable},  // 257 levels
      {401, R"({"user":{"id":"123"}})", unverifiable},
      {599, R"({"user":{"id":"123"}})", unverifiable},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto result = check("123");
    std::string seen = result ? "cookie " + result->value_or("(none)") : result.error().message;
    EXPECT_EQ(seen, c.expected) << c.status << " " << c.body;
  }
}

TEST_F(AccountCheckTest, SendsTheIdAndTheCookieAndAnEmptyCookieHeaderWithoutOne) {
  give_session_cookie();
  answer(200, R"({"user":{"id":"acct-7"}})");
  ASSERT_TRUE(check("acct-7"));
  main_->set_cookies(std::vector<tovi::framework::Cookie>{});
  auto without = check("acct-7");
  ASSERT_TRUE(without);
  EXPECT_FALSE(*without);  // confirmed, but no cookie: the command answers "请先登录 Tovi Bot。"

  auto seen = server_->requests();
  // Two checks leave two requests, so each check asks the server once.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], me_path);
  EXPECT_EQ(header(seen[0], "x-quenlix-account-id"), "acct-7");
  EXPECT_EQ(header(seen[0], "Cookie"), "better-auth.session_token=s3cr3t");
  EXPECT_EQ(header(seen[1], "Cookie"), "");
}

TEST_F(AccountCheckTest, AnAccountIdWithALineBreakIsRefusedBeforeSending) {
  answer(200, R"({"user":{"id":"a\r\nX-Injected: 1"}})");
  auto result = check("a\r\nX-Injected: 1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, account_unverifiable_message);
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
