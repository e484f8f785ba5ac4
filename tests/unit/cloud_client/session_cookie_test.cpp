/*
 * Checks which cookies in a web view's store count for a given URL, and how the session cookie
 * text and the login cookies are picked from them. Tables of cookies and URLs drive the plain
 * matching function. The functions that take a window get a fake one whose cookie list the test
 * sets beforehand, and setting no list stands for a web view that cannot answer. Where several
 * cookies share a name, their values differ, so the value returned shows which one was chosen.
 */
#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include "cloud_client/session_cookie.h"
#include "unit/cloud_client/fake_window.h"

using namespace tovi::cloud_client;
using tovi::framework::Cookie;
using tovi::url::Url;

namespace {

const std::string host(tovi::build::cloud_host);
// The session may be stored under either name; when both match the URL, this one is used.
const std::string secure_name = "__Secure-better-auth.session_token";
const std::string plain_name = "better-auth.session_token";

// An omitted path or secure flag stays unset instead of becoming "/" or false, so a case can tell
// an absent attribute from a given one.
Cookie cookie(std::string name, std::string value, std::optional<std::string> domain,
              std::optional<std::string> path = std::nullopt, std::optional<bool> secure = std::nullopt) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.path = std::move(path);
  c.secure = secure;
  return c;
}

Url parse(const std::string& text) { return Url::parse(text).value(); }

// The domain must equal the URL's host letter for letter after at most one leading dot, and a
// missing domain matches nothing. Paths match by whole segments: /a covers /a and /a/b but not
// /ab, while /a/ does not cover /a. The names fx_admin_token and fx_admin_siteId may also come
// from a parent domain, but only over https and at a dot boundary, so shop.example covers
// admin.shop.example and not badshop.example.
TEST(CookieMatchesUrl, DomainPathAndSecureTests) {
  const std::string base = "https://" + host + "/tovi-bot/bot/";
  struct Case {
    std::string what;
    Cookie cookie;
    std::string url;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"host", cookie("c", "v", host), base, true},
      {"host with a dot", cookie("c", "v", "." + host), base, true},
      {"host with two dots", cookie("c", "v", ".." + host), base, false},
      {"host with a trailing dot", cookie("c", "v", host + "."), base, false},
      {"parent domain", cookie("c", "v", "tovi.example"), base, false},
      {"other letter case", cookie("c", "v", "Cloud.Tovi.Example"), base, false},
      {"no domain", cookie("c", "v", std::nullopt), base, false},
      {"no host in the URL", cookie("c", "v", ""), "data:text/plain,x", false},
      {"empty host in the URL", cookie("c", "v", ""), "file:///x", false},
      {"path /a on /a", cookie("c", "v", host, "/a"), "https://" + host + "/a", true},
      {"path /a on /a/b", cookie("c", "v", host, "/a"), "https://" + host + "/a/b", true},
      {"path /a on /ab", cookie("c", "v", host, "/a"), "https://" + host + "/ab", false},
      {"path /a/ on /a/b", cookie("c", "v", host, "/a/"), "https://" + host + "/a/b", true},
      {"path /a/ on /a", cookie("c", "v", host, "/a/"), "https://" + host + "/a", false},
      {"no path on any path", cookie("c", "v", host), "https://" + host + "/x/y?q#f", true},
      {"path is not matched against the query", cookie("c", "v", host, "/a"), "https://" + host + "/?/a", false},
      {"secure on https", cookie("c", "v", host, "/", true), base, true},
      {"secure on http", cookie("c", "v", host, "/", true), "http://" + host + "/", false},
      {"not secure on http", cookie("c", "v", host, "/", false), "http://" + host + "/", true},
      {"merchant token from a parent", cookie("fx_admin_token", "t", ".shop.example"), "https://admin.shop.example/",
       true},
      {"merchant site from a parent", cookie("fx_admin_siteId", "s", "shop.example"), "https://a.b.shop.example/",
       true},
      {"merchant parent on http", cookie("fx_admin_siteId", "s", "shop.example"), "http://admin.shop.example/", false},
      {"merchant suffix without a dot", cookie("fx_admin_token", "t", "shop.example"), "https://badshop.example/",
       false},
      {"merchant name in other case", cookie("FX_admin_token", "t", "shop.example"), "https://admin.shop.example/",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie_matches_url(c.cookie, parse(c.url)), c.matches) << c.what;
}

// A cookie set for the host itself beats one from a parent domain wherever it stands in the list;
// between equals the later one wins.
TEST(FindSiteCookie, LastHostExactElseLastCandidate) {
  const Url url = parse("https://admin.shop.example/");
  // The parent's cookie stands last here, so a plain "last match wins" rule would wrongly return
  // "parent".
  const std::vector<Cookie> exact_then_parent = {
      cookie("fx_admin_siteId", "exact", "admin.shop.example"),
      cookie("fx_admin_siteId", "parent", ".shop.example"),
  };
  EXPECT_EQ(find_site_cookie(exact_then_parent, url, "fx_admin_siteId"), "exact");

  const std::vector<Cookie> parents_only = {
      cookie("fx_admin_siteId", "first", "shop.example"),
      cookie("fx_admin_siteId", "second", ".shop.example"),
  };
  EXPECT_EQ(find_site_cookie(parents_only, url, "fx_admin_siteId"), "second");

  // "one" and "two" both belong to the host, the second through a leading dot, so the later "two"
  // wins over "one" and over the parent between them. The entry for other.example is last of all
  // and would surface as an empty value if the domain were not checked.
  const std::vector<Cookie> two_exact = {
      cookie("fx_admin_siteId", "one", "admin.shop.example"),
      cookie("fx_admin_siteId", "parent", "shop.example"),
      cookie("fx_admin_siteId", "two", ".admin.shop.example"),
      cookie("fx_admin_siteId", "", "other.example"),
  };
  EXPECT_EQ(find_site_cookie(two_exact, url, "fx_admin_siteId"), "two");
  // An absent name and an empty list both give no value, which differs from finding a cookie whose
  // value is empty.
  EXPECT_FALSE(find_site_cookie(two_exact, url, "fx_admin_token"));
  EXPECT_FALSE(find_site_cookie({}, url, "fx_admin_siteId"));
}

// The value is copied raw, quotes and spaces included. Cookies that do not match the URL drop out
// before the names are ranked, so a secure-named cookie on the parent domain does not hide a plain
// one on the host. An empty value still counts as found: the result is then the name and "="
// alone.
TEST(ReadSessionCookie, PrefersTheSecureNameAndRendersNameEqualsValue) {
  const Url url = parse("https://" + host + "/tovi-bot/bot/");
  struct Case {
    std::string what;
    std::vector<Cookie> store;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"both names", {cookie(plain_name, "p", host), cookie(secure_name, "s", host)}, secure_name + "=s"},
      {"only the plain name", {cookie(plain_name, "p v=\"x\"", host)}, plain_name + "=p v=\"x\""},
      {"preferred cookie empty", {cookie(secure_name, "", host), cookie(plain_name, "p", host)}, secure_name + "="},
      {"two of one name", {cookie(plain_name, "old", host), cookie(plain_name, "new", "." + host)},
       plain_name + "=new"},
      {"parent domain is ignored", {cookie(secure_name, "s", "tovi.example"), cookie(plain_name, "p", host)},
       plain_name + "=p"},
      {"name in other case", {cookie("Better-auth.session_token", "x", host)}, std::nullopt},
      {"other cookies only", {cookie("theme", "dark", host)}, std::nullopt},
      {"path elsewhere", {cookie(plain_name, "p", host, "/other")}, std::nullopt},
      {"empty store", {}, std::nullopt},
  };
  // Each case has its own fake window, so the query count checked below belongs to this one call.
  for (const auto& c : cases) {
    auto fake = std::make_shared<tovi::test::FakeWindow>("main");
    fake->set_cookies(c.store);
    EXPECT_EQ(read_session_cookie(tovi::test::window_of(fake), url), c.expected) << c.what;
    EXPECT_EQ(fake->cookie_queries(), 1) << c.what;  // one query serves both names
  }

  auto gone = std::make_shared<tovi::test::FakeWindow>("main");
  gone->set_cookies(std::nullopt);  // the web view no longer exists
  EXPECT_FALSE(read_session_cookie(tovi::test::window_of(gone), url));
}

// Names compare by exact case, duplicates stay, and the order is the store's, not that of the
// requested names. The token is asked for first, yet the result is 1, t, 2, because the token lies
// between the two site cookies; "fx_admin_siteid" drops out.
TEST(LoginCookies, KeepsOnlyTheNamedCookiesInStoreOrder) {
  auto fake = std::make_shared<tovi::test::FakeWindow>("business-login");
  fake->set_cookies(std::vector<Cookie>{
      cookie("fx_admin_siteId", "1", "shop.example"),
      cookie("session", "x", "shop.example"),
      cookie("fx_admin_token", "t", "shop.example"),
      cookie("fx_admin_siteid", "case", "shop.example"),
      cookie("fx_admin_siteId", "2", "admin.shop.example"),
  });
  const std::vector<std::string_view> names{"fx_admin_token", "fx_admin_siteId"};
  auto kept = login_cookies(tovi::test::window_of(fake), names, parse("https://admin.shop.example/"));
  ASSERT_TRUE(kept);
  std::vector<std::string> values;
  for (const auto& c : *kept) values.push_back(c.value);
  EXPECT_EQ(values, (std::vector<std::string>{"1", "t", "2"}));

  // Without a cookie list the call gives no result at all, not an empty list.
  fake->set_cookies(std::nullopt);
  EXPECT_FALSE(login_cookies(tovi::test::window_of(fake), names, parse("https://admin.shop.example/")));
}

}  // namespace
