#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include "cloud_client/url_checks.h"
#include "unit/cloud_client/fake_window.h"

using namespace tovi::cloud_client;
using tovi::url::Url;

namespace {

const std::string host(tovi::build::cloud_host);
const std::string app_url(tovi::build::cloud_app_url);

// A literal that does not parse fails the test with its text but yields an empty Url, so the
// remaining rows still run.
Url parse(const std::string& text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(Url{});
}

struct Case {
  std::string url;
  bool expected;
};

// The final slash is what makes join work: a relative reference replaces everything after the last
// slash, so without it "sign" would resolve to /tovi-bot/sign.
TEST(CloudBaseUrl, IsTheApplicationUrlWithASlash) {
  auto base = cloud_base_url();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->href(), app_url + "/");
  EXPECT_EQ(base->path(), "/tovi-bot/bot/");
  EXPECT_EQ(base->join("api/zamrilodex/info")->href(), app_url + "/api/zamrilodex/info");
  EXPECT_EQ(base->join("sign")->href(), app_url + "/sign");
}

TEST(CloudBaseUrl, BadConstantsGiveTheirMessages) {
  EXPECT_EQ(cloud_base_url_for("not a url").error().message, "云服务配置无效。");
  EXPECT_EQ(cloud_base_url_for("https://exa mple.com/x").error().message, "云服务配置无效。");
  EXPECT_EQ(cloud_base_url_for("http://" + host + "/tovi-bot/bot").error().message, "正式版仅支持 HTTPS 云服务。");
  EXPECT_EQ(cloud_base_url_for("HTTPS://" + host + "/tovi-bot/bot")->href(), app_url + "/");
}

// The path must equal the base or continue with a slash, so /tovi-bot/bot/sign passes and
// /tovi-bot/botx does not. Port 443 disappears in parsing as the https default, while 8443 stays
// and makes another origin. A user name or a password alone is enough to refuse.
TEST(IsCloudAppUrl, AcceptsOnlyTheApplicationsPathsOnItsOrigin) {
  const std::vector<Case> cases = {
      {app_url, true},
      {app_url + "/", true},
      {app_url + "/sign", true},
      {app_url + "/sign?next=%2Fchat#top", true},
      {app_url + "/a/b/c", true},
      {"https://" + host + ":443/tovi-bot/bot/sign", true},
      {"https://" + host + "/tovi-bot/./bot/../bot/x", true},  // dot segments resolve first
      {"HTTPS://" + host + "/tovi-bot/bot", true},
      {"https://" + host + "/tovi-bot/botx", false},
      {"https://" + host + "/tovi-bot", false},
      {"https://" + host + "/", false},
      {"https://" + host + "/tovi-bot/bot%2Fsign", false},  // encoded and plain forms differ
      {"https://" + host + "/Tovi-Bot/bot", false},
      {"http://" + host + "/tovi-bot/bot/sign", false},
      {"https://" + host + ":8443/tovi-bot/bot/sign", false},
      {"https://user@" + host + "/tovi-bot/bot/sign", false},
      {"https://:pass@" + host + "/tovi-bot/bot/sign", false},
      {"https://sub." + host + "/tovi-bot/bot/sign", false},
      {"about:srcdoc", false},
      {"tovi://localhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cloud_app_url(parse(c.url)), c.expected) << c.url;
}

// The root's path already ends in a slash, so blindly adding another before comparing would demand
// "//" and refuse ordinary paths.
TEST(IsWithinBase, RootBaseAcceptsEveryPathOfItsOrigin) {
  Url base = parse("https://example.test/");
  EXPECT_TRUE(is_within_base(parse("https://example.test/"), base));
  EXPECT_TRUE(is_within_base(parse("https://example.test/anything/at/all?q"), base));
  EXPECT_FALSE(is_within_base(parse("https://example.test.other/"), base));
  EXPECT_FALSE(is_within_base(parse("https://u:p@example.test/"), base));
  // Only the base's origin and path count: its query and credentials are not looked at.
  EXPECT_TRUE(is_within_base(parse("https://example.test/a/b"), parse("https://x:y@example.test/a/?q#f")));
  // Opaque origins match nothing, not even themselves.
  EXPECT_FALSE(is_within_base(parse("data:text/plain,x"), parse("data:text/plain,x")));
}

// The parser lowercases hosts only for special schemes such as http, so LOCALHOST stays distinct
// here although it passes in the loopback test. A bare "?" or "#" counts as a query or fragment
// that is present, though empty, and is refused.
TEST(IsLocalPageUrl, OnlyTheRootOfTheAssetScheme) {
  const std::vector<Case> cases = {
      {"tovi://localhost/", true},
      {"tovi://localhost", true},
      {"tovi://localhost:8080/", true},  // port and user are not examined
      {"tovi://me@localhost/", true},
      {"tovi://localhost/index.html", false},
      {"tovi://localhost/?", false},
      {"tovi://localhost/?a=1", false},
      {"tovi://localhost/#", false},
      {"tovi://localhost/#x", false},
      {"tovi://other/", false},
      {"tovi://LOCALHOST/", false},
      {"tovi:localhost", false},
      {"tovi:///", false},
      {"http://localhost/", false},
      {"https://localhost/", false},
      {"http://tovi.localhost/", false},
      {app_url, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_page_url(parse(c.url)), c.expected) << c.url;
}

TEST(IsLoopbackHttpUrl, PlainHttpOnTheThreeLoopbackNames) {
  const std::vector<Case> cases = {
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:53682/callback?code=x#f", true},
      {"http://localhost:1/x", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:8080/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},  // serialises as [::1]
      {"http://2130706433/", true},         // serialises as 127.0.0.1
      {"https://127.0.0.1/", false},
      {"https://localhost/", false},
      {"https://[::1]/", false},
      {"http://127.0.0.2/", false},
      {"http://user@localhost/", false},
      {"http://:pw@localhost/", false},
      {"http://localhost.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_http_url(parse(c.url)), c.expected) << c.url;
}

TEST(EnsureLocalPage, OnlyTheMainWindowOnTheLocalPageRoot) {
  using tovi::test::FakeWindow;
  struct WindowCase {
    std::string label;
    std::optional<std::string> url;  // none: unreadable
    bool allowed;
  };
  const std::vector<WindowCase> cases = {
      {"main", "tovi://localhost/", true},
      {"main", app_url + "/sign", false},
      {"main", "tovi://localhost/index.html", false},
      {"main", std::nullopt, false},
      {"business-login", "tovi://localhost/", false},
      {"Main", "tovi://localhost/", false},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeWindow>(c.label, c.url);
    auto result = ensure_local_page(tovi::test::window_of(fake));
    EXPECT_EQ(result.has_value(), c.allowed) << c.label << " " << c.url.value_or("<unreadable>");
    if (!result) {
      EXPECT_EQ(result.error().message, "只有本地连接页面可以请求连接。");
    }
  }
}

}  // namespace
