#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include "business_login/login_request.h"

using namespace tovi::business_login;

namespace {

// One UUID in lower and upper case. The second shows that an id keeps its letters in the label: an
// upper-case challengeId is accepted and comes back unchanged.
const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string upper_uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// A login that passes all the checks with no botId, challengeId or requestId, which gives the bare
// label "business-login". The rows that expect an error rely on this set staying valid; otherwise
// they could fail for a reason they don't name.
AuthorizeBusinessArgs login_args() {
  AuthorizeBusinessArgs args;
  args.expected_account_id = "acct-1";
  args.server_id = "srv_1-a";
  args.version = "3";
  args.site_id = "42";
  return args;
}

std::string outcome(const tovi::framework::Result<std::string>& result) {
  return result ? "label " + *result : result.error().message;
}

TEST(CheckLoginRequest, EveryArgumentLimitInTheCommandsOrder) {
  const std::string ok = "label business-login";
  const std::string site(invalid_site_message);
  const std::string bot(invalid_bot_request_message);
  const std::string ids(invalid_request_id_message);
  // `change` edits a fresh copy of login_args(), and `expected` is written in the form outcome()
  // returns, prefix included.
  struct Case {
    const char* what;
    std::function<void(AuthorizeBusinessArgs&)> change;
    std::string expected;
  };
  // Limits are inclusive: 16, 160 and 200 pass for siteId, serverId and botId, while 17, 161 and
  // 201 fail. A complete bot pair replaces the need for a siteId, but a siteId that is present
  // must still be valid. A cancel excuses an empty serverId and nothing else tested here. A
  // challengeId is appended to "business-login-", a requestId to "business-login-local-", and
  // having both is an error. In botId, U+009F is refused and U+00A0 accepted, so the control range
  // ends between them.
  const std::vector<Case> cases = {
      {"the plain default login", [](auto&) {}, ok},
      {"no botId and no siteId", [](auto& a) { a.site_id.reset(); }, site},
      {"siteId with a leading zero", [](auto& a) { a.site_id = "0123"; }, site},
      {"siteId of 16 digits", [](auto& a) { a.site_id = "1234567890123456"; }, ok},
      {"siteId of 17 digits", [](auto& a) { a.site_id = "12345678901234567"; }, site},
      {"siteId empty", [](auto& a) { a.site_id = ""; }, site},
      {"siteId with a letter", [](auto& a) { a.site_id = "4a"; }, site},
      {"siteId in full-width digits", [](auto& a) { a.site_id = "４２"; }, site},
      {"invalid siteId with a bot", [](auto& a) { a.bot_id = "b"; a.challenge_id = uuid; a.site_id = "0"; }, site},
      {"bot and challenge without siteId", [](auto& a) { a.site_id.reset(); a.bot_id = "b"; a.challenge_id = uuid; },
       "label business-login-" + uuid},
      {"serverId of 160 bytes", [](auto& a) { a.server_id = std::string(160, 'a'); }, ok},
      {"serverId of 161 bytes", [](auto& a) { a.server_id = std::string(161, 'a'); }, site},
      {"serverId with a dot", [](auto& a) { a.server_id = "a.b"; }, site},
      {"serverId with a slash", [](auto& a) { a.server_id = "a/b"; }, site},
      {"serverId with a non-ASCII letter", [](auto& a) { a.server_id = "é"; }, site},
      {"empty serverId", [](auto& a) { a.server_id = ""; }, site},
      {"empty serverId in a cancel", [](auto& a) { a.server_id = ""; a.cancel = true; a.request_id = uuid; },
       "label business-login-local-" + uuid},
      {"botId without challengeId", [](auto& a) { a.bot_id = "b"; }, bot},
      {"challengeId without botId", [](auto& a) { a.challenge_id = uuid; }, bot},
      {"cancel with challengeId and no botId", [](auto& a) { a.challenge_id = uuid; a.cancel = true; }, bot},
      {"cancel with requestId, no botId, no siteId",
       [](auto& a) { a.site_id.reset(); a.request_id = uuid; a.cancel = true; }, site},
      {"botId of 200 bytes", [](auto& a) { a.bot_id = std::string(200, 'b'); a.challenge_id = uuid; },
       "label business-login-" + uuid},
      {"botId of 201 bytes", [](auto& a) { a.bot_id = std::string(201, 'b'); a.challenge_id = uuid; }, bot},
      {"empty botId", [](auto& a) { a.bot_id = ""; a.challenge_id = uuid; }, bot},
      {"botId with U+0085", [](auto& a) { a.bot_id = "a\u0085b"; a.challenge_id = uuid; }, bot},
      {"botId with U+009F", [](auto& a) { a.bot_id = "a\u009Fb"; a.challenge_id = uuid; }, bot},
      {"botId with DEL", [](auto& a) { a.bot_id = "a\x7F"; a.challenge_id = uuid; }, bot},
      {"botId with a tab", [](auto& a) { a.bot_id = "a\tb"; a.challenge_id = uuid; }, bot},
      {"botId with U+00A0", [](auto& a) { a.bot_id = "a\u00A0b"; a.challenge_id = uuid; },
       "label business-login-" + uuid},
      {"botId with Chinese text", [](auto& a) { a.bot_id = "店铺机器人"; a.challenge_id = uuid; },
       "label business-login-" + uuid},
      {"upper-case challengeId keeps its case",
       [](auto& a) { a.bot_id = "b"; a.challenge_id = upper_uuid; }, "label business-login-" + upper_uuid},
      {"requestId", [](auto& a) { a.request_id = uuid; }, "label business-login-local-" + uuid},
      {"both ids", [](auto& a) { a.bot_id = "b"; a.challenge_id = uuid; a.request_id = uuid; }, ids},
      {"both ids in a cancel",
       [](auto& a) { a.bot_id = "b"; a.challenge_id = uuid; a.request_id = uuid; a.cancel = true; }, ids},
      {"requestId without hyphens", [](auto& a) { a.request_id = "0f8fad5bd9cb469fa16570867728950e"; }, ids},
      {"requestId in braces", [](auto& a) { a.request_id = "{" + uuid + "}"; }, ids},
      {"requestId with a hyphen elsewhere", [](auto& a) { a.request_id = "0f8fad5b-d9cb-469f-a16-570867728950e"; },
       ids},
      {"requestId with a non-hex letter", [](auto& a) { a.request_id = "0f8fad5b-d9cb-469f-a165-70867728950g"; },
       ids},
      {"requestId of 35 characters", [](auto& a) { a.request_id = uuid.substr(1); }, ids},
      // The checks run in order: a bad site wins over a bad bot pairing and a bad id.
      {"bad site before bad pairing", [](auto& a) { a.site_id = "0"; a.challenge_id = "x"; }, site},
      {"bad pairing before bad id", [](auto& a) { a.challenge_id = "x"; }, bot},
  };
  // Arguments are rebuilt for each row, so no change leaks into the next. EXPECT lets later rows
  // run after a mismatch, and the case name tells which one failed.
  for (const auto& c : cases) {
    AuthorizeBusinessArgs args = login_args();
    c.change(args);
    EXPECT_EQ(outcome(check_login_request(args)), c.expected) << c.what;
  }
}

TEST(IsPublicHttpsUrl, PortHostAndCredentials) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://shop.example/login", true},
      {"https://shop.example:443/login", true},
      {"https://shop.example:8443/login", false},
      {"http://shop.example/login", false},
      {"https://user@shop.example/", false},
      {"https://:pw@shop.example/", false},
      {"https://localhost/", false},
      {"https://intranet/", false},
      {"https://[::1]/", false},
      {"https://203.0.113.9/", true},
      {"https://shop.local/", false},
      {"https://shop.localhost/", false},
      {"https://shop.local./", false},
      {"https://shop.example./", true},
      {"https://shop.example../", true},
      {"https://shop./", false},
      {"https://SHOP.Example/", true},
      {"wss://shop.example/", false},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = tovi::url::Url::parse(text);
    // Each text has to parse, so an expected false comes from the predicate and not from a parse
    // failure.
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(is_public_https_url(*parsed), expected) << text;
  }
}

TEST(MerchantLoginUrl, DefaultPageOrTheServicesPage) {
  const std::string page = "https://" + std::string(tovi::build::merchant_login_host) + "/sup/login.jsp";
  auto with_site = merchant_login_url(false, std::nullopt, "42");
  ASSERT_TRUE(with_site);
  EXPECT_EQ(with_site->login_page.href(), page + "?siteId=42");
  EXPECT_TRUE(with_site->is_default_page);

  auto without_site = merchant_login_url(false, std::nullopt, std::nullopt);
  ASSERT_TRUE(without_site);
  EXPECT_EQ(without_site->login_page.href(), page);

  // Without a bot a loginUrl is ignored, even a bad one.
  auto ignored = merchant_login_url(false, "http://elsewhere.example/", "7");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->login_page.href(), page + "?siteId=7");

  auto service = merchant_login_url(true, "https://login.service.example/start?x=1", "42");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->login_page.href(), "https://login.service.example/start?x=1");  // siteId not used
  EXPECT_FALSE(service->is_default_page);

  const std::string prefix = "https://login.service.example/";
  const std::string message(invalid_login_url_message);
  for (const auto& bad : std::vector<std::optional<std::string>>{
           std::nullopt, "", "not a url", "/relative", "https://login.service.example:8443/", "https://u@login.service.example/",
           "https://single/", "https://a.local/", "https://a.localhost/", prefix + std::string(4097 - prefix.size(), 'a')}) {
    auto result = merchant_login_url(true, bad, "42");
    ASSERT_FALSE(result) << bad.value_or("(absent)");
    EXPECT_EQ(result.error().message, message);
  }
  EXPECT_TRUE(merchant_login_url(true, prefix + std::string(4096 - prefix.size(), 'a'), std::nullopt));
}

}  // namespace
