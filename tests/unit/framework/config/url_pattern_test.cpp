#include "framework/config/url_pattern.h"

#include <gtest/gtest.h>

namespace tovi::framework {
namespace {

url::Url parse_url(std::string_view text) {
  auto u = url::Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(*url::Url::parse("about:blank"));
}

struct MatchCase {
  const char* pattern;
  const char* url;
  bool expected;
};

TEST(UrlPattern, MatchTable) {
  const MatchCase cases[] = {
      // The window commands' pattern: only paths below "/tovi-bot/bot/".
      {"https://cloud.tovi.example/tovi-bot/bot/*", "https://cloud.tovi.example/tovi-bot/bot", false},
      {"https://cloud.tovi.example/tovi-bot/bot/*", "https://cloud.tovi.example/tovi-bot/bot/", true},
      {"https://cloud.tovi.example/tovi-bot/bot/*", "https://cloud.tovi.example/tovi-bot/bot/x", true},
      {"https://cloud.tovi.example/tovi-bot/bot/*", "https://cloud.tovi.example/tovi-bot/bot/sign?a=1#top", true},
      {"https://cloud.tovi.example/tovi-bot/bot/*", "https://cloud.tovi.example/tovi-bot/botx", false},
      {"https://cloud.tovi.example/tovi-bot/bot/*", "https://cloud.tovi.example/tovi-bot/botx/y", false},
      {"https://cloud.tovi.example/tovi-bot/bot/*", "https://cloud.tovi.example/", false},
      {"https://cloud.tovi.example/tovi-bot/bot/*", "https://cloud.tovi.example/Tovi-Bot/bot/x", false},
      // Dot segments are resolved by the URL parser before matching.
      {"https://cloud.tovi.example/tovi-bot/bot/*", "https://cloud.tovi.example/tovi-bot/bot/../x", false},
      {"https://cloud.tovi.example/tovi-bot/bot/*", "https://cloud.tovi.example/a/../tovi-bot/bot/x", true},
      // The services' pattern "/*": every path, query and fragment of the host over https.
      {"https://cloud.tovi.example/*", "https://cloud.tovi.example/", true},
      {"https://cloud.tovi.example/*", "https://cloud.tovi.example", true},
      {"https://cloud.tovi.example/*", "https://cloud.tovi.example/tovi-bot/bot", true},
      {"https://cloud.tovi.example/*", "https://cloud.tovi.example/x?#", true},
      {"https://cloud.tovi.example/*", "https://CLOUD.tovi.example/x", true},
      {"https://cloud.tovi.example/*", "https://cloud.tovi.example:443/x", true},
      {"https://cloud.tovi.example/*", "https://user:pw@cloud.tovi.example/x", true},
      {"https://cloud.tovi.example/*", "http://cloud.tovi.example/x", false},
      {"https://cloud.tovi.example/*", "wss://cloud.tovi.example/x", false},
      {"https://cloud.tovi.example/*", "https://cloud.tovi.example:8443/x", false},
      {"https://cloud.tovi.example/*", "https://cloud.tovi.example:80/x", false},
      {"https://cloud.tovi.example/*", "https://other.example/x", false},
      {"https://cloud.tovi.example/*", "https://evil.cloud.tovi.example/x", false},
      {"https://cloud.tovi.example/*", "https://cloud.tovi.example.evil/x", false},
      {"https://cloud.tovi.example/*", "tovi://localhost/", false},
      {"https://cloud.tovi.example/*", "about:blank", false},
      // An empty path or "/" in the pattern means any path.
      {"https://cloud.tovi.example", "https://cloud.tovi.example/deep/path?q", true},
      {"https://cloud.tovi.example/", "https://cloud.tovi.example/deep/path#f", true},
      // A literal path without wildcard matches only itself (any query and fragment).
      {"https://cloud.tovi.example/a/b", "https://cloud.tovi.example/a/b?x#y", true},
      {"https://cloud.tovi.example/a/b", "https://cloud.tovi.example/a/b/", false},
      // Explicit ports: the default is the same as none; another matches only itself.
      {"https://cloud.tovi.example:443/*", "https://cloud.tovi.example/x", true},
      {"https://cloud.tovi.example:8443/*", "https://cloud.tovi.example:8443/x", true},
      {"https://cloud.tovi.example:8443/*", "https://cloud.tovi.example/x", false},
      {"https://cloud.tovi.example:*/*", "https://cloud.tovi.example:9/x", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/", true},
      // Literal search and hash.
      {"https://h.example/p?q=1", "https://h.example/p?q=1", true},
      {"https://h.example/p?q=1", "https://h.example/p?q=2", false},
      {"https://h.example/p?q=1", "https://h.example/p", false},
      {"https://h.example/p#top", "https://h.example/p#top", true},
      {"https://h.example/p#top", "https://h.example/p#other", false},
      {"https://h.example/p?#", "https://h.example/p?z#w", true},
      // Wildcards in the middle and in the host.
      {"https://h.example/a/*/c", "https://h.example/a/b/x/c", true},
      {"https://h.example/a/*/c", "https://h.example/a/c", false},
      {"https://*.h.example/*", "https://x.h.example/", true},
      {"https://*.h.example/*", "https://h.example/", false},
  };
  for (const auto& c : cases) {
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern << ": " << pattern.error().message;
    EXPECT_EQ(pattern->matches(parse_url(c.url)), c.expected) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, DefaultsBeforeCompiling) {
  auto p = UrlPattern::parse("https://cloud.tovi.example/*");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->protocol().source, "https");
  EXPECT_EQ(p->hostname().source, "cloud.tovi.example");
  EXPECT_EQ(p->port().source, "");
  EXPECT_EQ(p->pathname().source, "/*");
  EXPECT_EQ(p->search().source, "*");
  EXPECT_EQ(p->hash().source, "*");

  for (const char* text : {"https://cloud.tovi.example", "https://cloud.tovi.example/", "https://cloud.tovi.example/?#"}) {
    auto q = UrlPattern::parse(text);
    ASSERT_TRUE(q) << text;
    EXPECT_EQ(q->pathname().source, "*") << text;
    EXPECT_EQ(q->search().source, "*") << text;
    EXPECT_EQ(q->hash().source, "*") << text;
  }
  // The host is canonicalised like the URL parser's, and a default port dropped.
  auto r = UrlPattern::parse("HTTPS://Cloud.Tovi.EXAMPLE:443/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->protocol().source, "https");
  EXPECT_EQ(r->hostname().source, "cloud.tovi.example");
  EXPECT_EQ(r->port().source, "");
}

TEST(UrlPattern, RefusesWhatItDoesNotSupport) {
  const char* refused[] = {
      "/tovi-bot/bot/*",                          // relative: needs a base
      "cloud.tovi.example/*",                     // no scheme
      "tovi://localhost/*",                       // not a web scheme
      "file:///etc/*",                            // no host
      "*://cloud.tovi.example/*",                 // wildcard scheme
      "https://user@cloud.tovi.example/*",        // credentials
      "https://user:pw@cloud.tovi.example/*",
      "https:///x",                               // empty host
      "https://:443/x",
      "https://cloud.tovi.example:abc/*",         // bad port
      "https://cloud.tovi.example:70000/*",
      "https://cloud.tovi.example/:id",           // named group
      "https://cloud.tovi.example/(a|b)",         // regexp group
      "https://cloud.tovi.example/{a}?",          // braces and modifier
      "https://cloud.tovi.example/*?",            // '?' after '*' is a modifier
      "https://cloud.tovi.example/a+",            // modifier
      "https://cloud.tovi.example/a\\*",          // escape
      "https://cloud.tovi.example/a b",           // would be percent-encoded
      "https://cloud.tovi.example/\xC3\xA9",      // non-ASCII
      "https://cloud.tovi.example/%zz",           // malformed escape
      "https://cloud.tovi.example/a/../b",        // dot segment
      "https://cloud.tovi.example/./b",
      "https://cloud.tovi.example/%2E%2E/b",
      "https://cloud.tovi.example/p?a'b",         // the query encoder would rewrite '
      "http://[::1]/*",                           // IPv6 hosts need escapes in patterns
      "https://[::1/x",                           // unclosed IPv6
      "https://[::1]x/",
      "https://ex ample.com/",                    // invalid host
      "https://*.h_x.example/",                   // wildcard host outside LDH
  };
  for (const char* text : refused) {
    auto p = UrlPattern::parse(text);
    EXPECT_FALSE(p.has_value()) << text;
    if (!p) {
      EXPECT_NE(p.error().message.find(text), std::string::npos) << p.error().message;
    }
  }
}

TEST(UrlPatternComponent, GlobMatching) {
  struct Case {
    std::vector<std::string> literals;
    const char* value;
    bool expected;
  };
  const Case cases[] = {
      {{"abc"}, "abc", true},   {{"abc"}, "abcd", false},   {{"", ""}, "", true},
      {{"", ""}, "xyz", true},  {{"a", "c"}, "abc", true},  {{"a", "c"}, "ac", true},
      {{"a", "c"}, "ab", false}, {{"ab", "ba"}, "aba", false}, {{"ab", "ba"}, "abba", true},
      {{"a", "b", "c"}, "axbxc", true}, {{"a", "b", "c"}, "acb", false}, {{"a", "b", "b"}, "ab", false},
  };
  for (const auto& c : cases) {
    UrlPattern::Component comp;
    comp.literals = c.literals;
    EXPECT_EQ(comp.matches(c.value), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace tovi::framework
