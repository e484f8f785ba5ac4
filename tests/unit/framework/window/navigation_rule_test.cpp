// A window's navigation rule as the web process applies it, and its way there.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/gtk/web_extension/guard_data.h"
#include "framework/window/navigation_rule.h"

namespace tovi::framework {
namespace {

using Https = NavigationRule::Https;
using VariantPtr = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// GVariant constructors such as g_variant_new_string return a floating reference.
// g_variant_ref_sink turns it into a full one, which the deleter drops once when the pointer goes.
// The deleter type is a function pointer, so g_variant_unref has to be handed over with each
// value.
VariantPtr owned(GVariant* floating) { return VariantPtr(g_variant_ref_sink(floating), g_variant_unref); }

struct Case {
  std::string url;
  bool allowed;
};

// EXPECT rather than ASSERT lets the remaining rows run after a wrong verdict, and the streamed
// URL names the row that failed.
void expect_verdicts(const NavigationRule& rule, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(rule.allows(c.url), c.allowed) << c.url;
}

TEST(NavigationRule, PrefixesEndAtAPathQueryOrFragmentBoundary) {
  NavigationRule rule{{"https://app.example/base", "tovi://localhost/"}, std::nullopt};
  expect_verdicts(rule, {
                            {"https://app.example/base", true},
                            {"https://app.example/base/", true},
                            {"https://app.example/base/a/b?c#d", true},
                            {"https://app.example/base?q", true},
                            {"https://app.example/base#f", true},
                            {"https://APP.example:443/base/x", true},  // as the parser writes it
                            {"https://app.example/basement", false},
                            {"https://app.example/", false},
                            {"https://app.example.evil.example/base", false},
                            {"https://user@app.example/base", false},
                            {"http://app.example/base", false},
                            {"tovi://localhost/", true},
                            {"tovi://localhost/index.html", true},
                            {"tovi://localhost.evil/", false},
                            {"not a url", false},
                        });
}

TEST(NavigationRule, HttpsLimits) {
  const std::vector<std::string> listed = {"shop.example", "admin.example"};
  // No prefixes and a default Https: local hosts and a port such as 8443 pass, but a user name, a
  // password without a user name, or another scheme is refused.
  NavigationRule any{{}, Https{}};
  expect_verdicts(any, {
                           {"https://127.0.0.1:8443/a", true},
                           {"https://localhost/", true},
                           {"https://user@elsewhere.example/", false},
                           {"https://:secret@elsewhere.example/", false},
                           {"http://elsewhere.example/", false},
                           {"wss://elsewhere.example/", false},
                       });
  NavigationRule only{{}, Https{true, Https::Hosts::only_listed, listed}};
  expect_verdicts(only, {
                            {"https://shop.example/a", true},
                            {"https://admin.example../a", true},
                            {"https://shop.example:443/a", true},
                            {"https://shop.example:8443/a", false},
                            {"https://www.shop.example/a", false},
                            {"https://elsewhere.example/", false},
                            {"http://shop.example/", false},
                        });
  NavigationRule except{{}, Https{true, Https::Hosts::except_listed, listed}};
  expect_verdicts(except, {
                              {"https://elsewhere.example/", true},
                              {"https://www.shop.example/a", true},
                              {"https://203.0.113.7/", true},
                              {"https://shop.example./", false},
                              {"https://intranet/", false},
                              {"https://printer.local/", false},
                              {"https://app.localhost/", false},
                              {"https://[::1]/", false},
                              {"https://elsewhere.example:444/", false},
                          });
}

TEST(NavigationRule, PublicHttps) {
  const std::vector<Case> cases = {
      {"https://a.example/", true},    {"https://a.example.:443/", true}, {"https://192.0.2.1/", true},
      {"https://a.example:8443/", false}, {"https://localhost/", false},    {"https://x.localhost/", false},
      {"https://x.local./", false},    {"https://u@a.example/", false},   {"http://a.example/", false},
  };
  // The parse result is dereferenced without a check, so a row added to this table must hold a URL
  // that parses.
  for (const auto& c : cases) EXPECT_EQ(is_public_https_url(*url::Url::parse(c.url)), c.allowed) << c.url;
}

TEST(GuardData, TheRulesReachTheWebProcessAsTheyWere) {
  gtk::extension::GuardData data;
  data.scheme = "tovi-refused";
  // The keys 7, 9 and 12 leave gaps, so a rule has to travel with its key and not by position. The
  // three values also differ in kind: prefixes without an https part, an https part with a list,
  // and a default Https, which must not come back as nullopt.
  data.rules[7] = NavigationRule{{"tovi://localhost/", "https://app.example/base"}, std::nullopt};
  data.rules[9] = NavigationRule{{}, Https{true, Https::Hosts::except_listed, {"shop.example", "admin.example"}}};
  data.rules[12] = NavigationRule{{}, Https{}};
  // The owned variant is a temporary that lives until the end of this statement. Decoding runs
  // inside that time, and the comparisons below run after the variant has been released.
  auto decoded = gtk::extension::decode_guard_data(owned(gtk::extension::encode_guard_data(data)).get());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->scheme, data.scheme);
  EXPECT_EQ(decoded->rules, data.rules);
  // The text looks like a tuple type, but the value's own type is a plain string, which decoding
  // has to refuse.
  EXPECT_FALSE(gtk::extension::decode_guard_data(owned(g_variant_new_string("(sas)")).get()));
}

}  // namespace
}  // namespace tovi::framework
