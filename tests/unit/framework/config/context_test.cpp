#include "framework/config/context.h"

#include <gtest/gtest.h>

#include "framework/config/csp.h"
#include "support/test_context.h"

namespace tovi::framework {
namespace {

constexpr std::string_view policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

TEST(EmbeddedAssets, CorruptOrMislabelledStreamsFail) {
  const AppContext context = test::test_context();
  const EmbeddedAsset& real = *context.assets.find("/index.html");
  EmbeddedAsset longer = real;
  longer.size = real.size - 1;  // the stream holds more than recorded
  EXPECT_FALSE(EmbeddedAssets::body(longer));
  EmbeddedAsset shorter = real;
  shorter.size = real.size + 1;
  EXPECT_FALSE(EmbeddedAssets::body(shorter));
  std::vector<std::uint8_t> bytes(real.brotli.begin(), real.brotli.end());
  bytes.resize(bytes.size() / 2);
  EmbeddedAsset truncated = real;
  truncated.brotli = bytes;
  auto r = EmbeddedAssets::body(truncated);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "embedded asset /index.html is corrupt");
}

TEST(ScriptHashes, Form) {
  // SHA-256 of the empty input, in the policy's source form.
  EXPECT_EQ(script_hash(std::string_view()), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash(std::string_view()).size(), 53u);
}

TEST(Csp, PolicyWithScriptHashes) {
  const std::vector<std::string> two = {"'sha256-A'", "'sha256-B'"};
  struct Case {
    std::string_view policy;
    std::vector<std::string> hashes;
    std::string expected;
  };
  const Case cases[] = {
      {policy, two,
       "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'; img-src "
       "'self' data:"},
      {policy, {}, std::string(policy)},
      // Without script-src the new directive starts from default-src, admitting no less.
      {"default-src 'self' data:", two, "default-src 'self' data:; script-src 'self' data: 'sha256-A' 'sha256-B'"},
      {"img-src 'self'", two, "img-src 'self'; script-src 'sha256-A' 'sha256-B'"},
      // Only the first script-src counts in a browser, so only it gets the hashes.
      {"script-src 'self';script-src 'none' ; ", two, "script-src 'self' 'sha256-A' 'sha256-B'; script-src 'none'"},
      {"SCRIPT-SRC 'self'", two, "SCRIPT-SRC 'self' 'sha256-A' 'sha256-B'"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_with_script_hashes(c.policy, c.hashes), c.expected) << c.policy;
}

TEST(ConfigFiles, StrictReading) {
  EXPECT_TRUE(parse_window_config(nlohmann::json::parse(R"({"label": "w", "width": 10, "height": 10})")));
  struct Case {
    const char* json;
    const char* needle;
  };
  const Case windows[] = {
      {R"({"label": "w", "widht": 10})", "unknown key \"widht\""},
      {R"({"label": "w", "width": "10"})", "\"width\" must be a number"},
      {R"({"label": "w", "resizable": 1})", "\"resizable\" must be a boolean"},
      {R"({"label": "w", "titleBarStyle": "fancy"})", "titleBarStyle"},
      {R"({"label": "w", "trafficLightPosition": {"x": 1}})", "trafficLightPosition"},
      {R"({"label": ""})", "empty label"},
      {R"({"label": "w", "width": 0})", "size must be positive"},
      {R"([1])", "not a JSON object"},
  };
  for (const auto& c : windows) {
    auto r = parse_window_config(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().message.find(c.needle), std::string::npos) << r.error().message;
  }
  EXPECT_FALSE(parse_app_config("{"));
  EXPECT_FALSE(parse_app_config(R"({"productName": "x", "version": "1.0.0"})"));  // no identifier
  EXPECT_FALSE(parse_app_config(R"({"productName": "x", "version": "1", "identifier": "a.b", "extra": 1})"));
  EXPECT_FALSE(parse_capability(R"({"identifier": "c", "permissions": ["Bad Ref"]})"));
  EXPECT_FALSE(parse_capability(R"({"identifier": "c", "remote": {"url": []}})"));
  EXPECT_FALSE(parse_permission_manifest("m", R"({"permissions": [{"identifier": "p"}, {"identifier": "p"}]})"));
  auto m = parse_permission_manifest(
      "m", R"({"permissions": [{"identifier": "p", "commands": {"allow": ["a"], "deny": ["b"]}}],
               "default": {"identifier": "default", "permissions": ["p"]},
               "sets": [{"identifier": "s", "permissions": ["p"]}]})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->permissions.at("p").deny, std::vector<std::string>{"b"});
  EXPECT_TRUE(m->default_set);
  EXPECT_EQ(m->sets.at("s").permissions, std::vector<std::string>{"p"});
}

TEST(SemVerParse, ParseAndPrecedence) {
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b", "a.b.c",
                          "1.0.0 ", "-1.0.0", "1.0.99999999999999999999"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
  auto v = SemVer::parse("1.2.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_string(), "1.2.3-rc.1+build.5");
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "5"}));

  // Ascending, as semver.org lists them.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.0.11", "1.1.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_LT(*SemVer::parse(order[i]), *SemVer::parse(order[i + 1])) << order[i] << " < " << order[i + 1];
  }
  // Build metadata ranks last, its text byte by byte (so "10" before "9", "a-b" before "a.b").
  const char* with_metadata[] = {"1.0.0-rc.1+z", "1.0.0", "1.0.0+10", "1.0.0+9", "1.0.0+a-b", "1.0.0+a.b",
                                 "1.0.0+b", "1.0.1"};
  for (std::size_t i = 0; i + 1 < std::size(with_metadata); ++i) {
    EXPECT_LT(*SemVer::parse(with_metadata[i]), *SemVer::parse(with_metadata[i + 1]))
        << with_metadata[i] << " < " << with_metadata[i + 1];
  }
  EXPECT_EQ(*SemVer::parse("1.0.0+a.b"), *SemVer::parse("1.0.0+a.b"));
}

}  // namespace
}  // namespace tovi::framework
