/*
 * Tests three rules of the update check as plain functions over tables, with no server and no
 * running app. They decide which release counts as newer than the running version, which download
 * URL belongs to the release channel, and how the check URL gets its time stamp. URLs go through
 * url::Url::parse first, so the rules see the parser's normal form and not the text as written.
 */
#include "cloud_updates/release_rules.h"

#include <gtest/gtest.h>

#include "cloud_updates/update_check.h"

namespace tovi::cloud_updates {
namespace {

using framework::SemVer;

// EXPECT_TRUE does not stop the test, so a text that fails to parse is reported and replaced by a
// default version instead of dereferencing an empty result.
SemVer v(const char* text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : SemVer{};
}

TEST(ShellVersionRule, OnlyAHigherReleaseWithoutPreReleaseIsNewer) {
  struct Case {
    const char* release;
    bool newer;
  };
  // The running version is 1.0.11 for the whole table. "1.0.12-beta" ranks above it and is still
  // refused for its pre-release part. Semantic versioning ignores build metadata in its
  // precedence, but this rule counts it, so "1.0.11+build.7" is newer than "1.0.11".
  const Case cases[] = {
      {"1.0.11", false},        // equal is not newer
      {"1.0.10", false},        // lower
      {"1.0.12-beta", false},   // a pre-release, even above
      {"9.0.0-beta", false},
      {"1.0.11+build.7", true},   // build metadata ranks last: above the same version without
      {"1.0.12", true},
      {"1.0.12+build.7", true},
      {"1.1.0", true},
      {"2.0.0", true},
      {"0.9.99", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_newer_shell_version(v("1.0.11"), v(c.release)), c.newer) << c.release;
  }
  // The running version may itself be a pre-release: its release ranks above it.
  EXPECT_TRUE(is_newer_shell_version(v("1.0.12-rc.1"), v("1.0.12")));
  // Or carry metadata: the same metadata is not newer, a later text is.
  EXPECT_FALSE(is_newer_shell_version(v("1.0.11+build.7"), v("1.0.11+build.7")));
  // The order of metadata works both ways: a release without it ranks below the running version
  // that has it.
  EXPECT_FALSE(is_newer_shell_version(v("1.0.11+build.7"), v("1.0.11")));
  EXPECT_TRUE(is_newer_shell_version(v("1.0.11+build.7"), v("1.0.11+build.8")));
}

TEST(ReleaseChannelRule, ThePackageIsOneFileNameInTheVersionFolderOnTheEndpointOrigin) {
  // The endpoint lies in another folder than the packages and carries a query. Neither matters,
  // because only its origin is compared.
  const auto endpoint = *url::Url::parse("https://releases.tovi.example/statics/apps/tovi-bot/stable/latest.json?t=5");
  const std::string dir = "https://releases.tovi.example/statics/apps/tovi-bot/win/1.0.12/x86_64/";
  struct Case {
    std::string url;
    bool inside;
    const char* why;
  };
  // The accepted cases end in a single name made of letters, digits, "-", "." and "_". That shuts
  // out percent signs, so "sub%2Fp.sh" and "p%20q.sh" fail without being decoded. The version has
  // to fill its whole folder name: "1.0.1" is the beginning of "1.0.12" and is still refused.
  const Case cases[] = {
      {dir + "tovi-bot_1.0.12_x64-setup.exe", true, "a plain file name"},
      {dir + "A-z_0.9", true, "letters, digits, - . _"},
      {"https://releases.tovi.example:443/statics/apps/tovi-bot/win/1.0.12/x86_64/p.sh", true, "port 443 written out"},
      {"https://RELEASES.tovi.example/statics/apps/tovi-bot/win/1.0.12/x86_64/p.sh", true, "host case is not a host"},
      {"https://cdn.tovi.example/statics/apps/tovi-bot/win/1.0.12/x86_64/p.sh", false, "other host"},
      {"https://releases.tovi.example:8443/statics/apps/tovi-bot/win/1.0.12/x86_64/p.sh", false, "other port"},
      {"http://releases.tovi.example/statics/apps/tovi-bot/win/1.0.12/x86_64/p.sh", false, "other scheme"},
      {dir + "p.sh?x=1", false, "query"},
      {dir + "p.sh?", false, "empty query"},
      {dir + "p.sh#top", false, "fragment"},
      {dir + "p.sh#", false, "empty fragment"},
      {"https://u@releases.tovi.example/statics/apps/tovi-bot/win/1.0.12/x86_64/p.sh", false, "user name"},
      {"https://:pw@releases.tovi.example/statics/apps/tovi-bot/win/1.0.12/x86_64/p.sh", false, "password"},
      {dir, false, "the prefix alone"},
      {dir + "sub/p.sh", false, "a sub-folder"},
      {dir + "sub%2Fp.sh", false, "an encoded slash"},
      {dir + "p%20q.sh", false, "an encoded space"},
      {dir + "p.sh/", false, "a trailing slash"},
      {"https://releases.tovi.example/statics/apps/tovi-bot/win/1.0.13/x86_64/p.sh", false, "other version folder"},
      {"https://releases.tovi.example/statics/apps/tovi-bot/win/1.0.1/x86_64/p.sh", false, "a version prefix"},
      {"https://releases.tovi.example/statics/apps/tovi-bot/linux/1.0.12/x86_64/p.sh", false, "other platform folder"},
      {"https://releases.tovi.example/statics/apps/tovi-bot/win/1.0.12/x86_64/../x86_64/p.sh", true,
       "dot segments are resolved by the parser"},
      {"https://releases.tovi.example/statics/apps/tovi-bot/win/1.0.12/arm64/p.sh", false, "other architecture"},
      {"https://releases.tovi.example/prefix/statics/apps/tovi-bot/win/1.0.12/x86_64/p.sh", false, "not at the root"},
  };
  for (const Case& c : cases) {
    auto download = url::Url::parse(c.url);
    // Each URL has to parse, so an expected false comes from the rule and not from a broken URL.
    ASSERT_TRUE(download) << c.url;
    EXPECT_EQ(is_release_channel_url(endpoint, *download, "1.0.12"), c.inside) << c.why << ": " << c.url;
  }
  // The endpoint's own port counts the same way.
  const auto written = *url::Url::parse("https://releases.tovi.example:443/statics/apps/tovi-bot/stable/latest.json");
  // 443 is the default port of https, so the endpoint with the port written out has the same
  // origin as the download URL without it.
  EXPECT_TRUE(is_release_channel_url(written, *url::Url::parse(dir + "p.sh"), "1.0.12"));
  // An origin-less download URL never matches.
  EXPECT_FALSE(is_release_channel_url(endpoint, *url::Url::parse("data:text/plain,x"), "1.0.12"));
}

TEST(CacheBuster, AppendsTheMillisecondsAsTheLastQueryPair) {
  using namespace std::chrono;
  // The time is 1766000000123.999999 ms. The expected 1766000000123 shows that the fraction is cut
  // off, as rounding would give 124 at the end.
  const auto at = seconds(1766000000) + nanoseconds(123999999);
  struct Case {
    const char* endpoint;
    const char* checked;
  };
  // An empty query gets the pair without a leading "&". A `t` that is already there is kept, and
  // the new pair follows it, so the name may occur twice.
  const Case cases[] = {
      {"https://r.example/latest.json", "https://r.example/latest.json?t=1766000000123"},
      {"https://r.example/latest.json?", "https://r.example/latest.json?t=1766000000123"},
      {"https://r.example/latest.json?channel=a&b=2", "https://r.example/latest.json?channel=a&b=2&t=1766000000123"},
      {"https://r.example/latest.json?t=1", "https://r.example/latest.json?t=1&t=1766000000123"},
  };
  for (const Case& c : cases) {
    // The clock's own tick may be coarser than a nanosecond, so the conversion has to be written
    // out. Whole milliseconds survive it either way.
    EXPECT_EQ(with_cache_buster(*url::Url::parse(c.endpoint), duration_cast<system_clock::duration>(at)).href(),
              c.checked);
  }
}

}  // namespace
}  // namespace tovi::cloud_updates
