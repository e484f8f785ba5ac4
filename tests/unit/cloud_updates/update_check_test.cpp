// The release check and the package download through the updater component, against the
// scripted HTTPS peer; packages are signed by the real minisign.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud_updates/cloud_updates.h"
#include "cloud_updates/update_check.h"

#include <thread>
#include "crypto/base64.h"
#include "framework/app/builder.h"
#include "framework/headless/headless.h"
#include "support/minisign_keys.h"
#include "support/nested_json.h"
#include "unit/net/https_standin.h"
#include "support/program_app.h"

namespace tovi::cloud_updates {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* host = "releases.unit.example";
constexpr const char* manifest_path = "/statics/apps/tovi-bot/stable/latest.json";
// The version in this path has to be the one in the manifests that point here, otherwise the
// channel rule refuses the package before any download.
constexpr const char* package_path = "/statics/apps/tovi-bot/win/1.0.12/x86_64/tovi-bot-1.0.12.sh";
const std::string base = std::string("https://") + host;

class UpdateCheckTest : public ::testing::Test {
 protected:
  // One key pair serves the whole suite: SetUp puts its public half into the app's configuration,
  // and the tests sign with the same key.
  static void SetUpTestSuite() { key = new test::MinisignKey("release"); }
  static void TearDownTestSuite() { delete key; }

  void SetUp() override {
    // A proxy set in the environment could draw the requests away from the local server. The
    // change holds for the whole test process.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    pki_ = test::test_pki({host});
    ASSERT_TRUE(pki_);
    server_ = test::HttpsStandin::start(*pki_);
    ASSERT_TRUE(server_);
    start_app(json{{"endpoints", {base + manifest_path}}, {"pubkey", crypto::base64_encode(key->public_key_file())}});
  }

  // Replaces the app of the fixture, so a test can call it again with another updater entry. The
  // entry goes into the configuration while the app is made, before the updater component is
  // added.
  void start_app(json entry) {
    app_ = test::make_app(framework::Builder{}, [&](framework::AppContext& c) { c.config.plugins["updater"] = entry; });
    ASSERT_TRUE(app_.app);
    framework::UpdaterOptions options;
    options.client = server_->client_options(host, 5s, 5s);
    ASSERT_TRUE(app_.app->add_component(framework::updater_component(options)));
  }

  // The platform is called linux-x86_64 here, while the package paths have a "win" folder. The two
  // are matched separately: the first picks the entry, the second belongs to the channel rule.
  static json manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return json{{"version", version},
                {"notes", "n"},
                {"pub_date", "2026-01-01T00:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  }
  static json answer(const json& body, int status = 200) { return {{"status", status}, {"body", body.dump()}}; }

  // A package_answer wins over `package`. With neither of them the package path gets no scripted
  // answer, which is enough for tests that only run the check.
  void serve(const json& manifest_answer, const std::string& package = "", json package_answer = nullptr) {
    json script = {{manifest_path, manifest_answer}};
    if (!package_answer.is_null()) script[package_path] = package_answer;
    else if (!package.empty()) script[package_path] = {{"status", 200}, {"body", package}};
    server_->script(script);
  }

  // The manifest carries the text of the minisign signature wrapped in base64 once more.
  std::string signature_of(const std::string& data) const { return crypto::base64_encode(key->sign(data)); }

  // The result has three outcomes: an error, a success with an empty optional when nothing is to
  // be offered, and a success with the update.
  framework::Result<std::optional<framework::Update>> check() { return check_shell_update(*app_.app); }

  static inline test::MinisignKey* key = nullptr;
  const test::TestPki* pki_ = nullptr;
  std::unique_ptr<test::HttpsStandin> server_;
  test::HeadlessApp app_;
  const std::string package = "#!/bin/sh\necho installed\n";
};

TEST_F(UpdateCheckTest, ANewerReleaseInTheChannelIsOfferedWithItsData) {
  serve(answer(manifest("1.0.12", base + package_path, "c2ln")));
  auto found = check();
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.0.12");
  EXPECT_EQ((*found)->download_url.href(), base + package_path);
  // The check hands the signature on as it stands. It is verified only in the download, so this
  // placeholder is enough here.
  EXPECT_EQ((*found)->signature, "c2ln");

  auto requests = server_->requests();
  // One request means that the check reads the manifest and does not touch the package yet.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  const std::string path = requests[0]["path"];
  ASSERT_TRUE(path.starts_with(std::string(manifest_path) + "?t=")) << path;
  // The search starts behind the 3 characters of "?t=", and finding nothing means that the rest of
  // the path consists of digits.
  EXPECT_EQ(path.find_first_not_of("0123456789", std::string(manifest_path).size() + 3), std::string::npos) << path;
}

TEST_F(UpdateCheckTest, TheVersionRuleDecidesWhatIsOffered) {
  struct Case {
    const char* version;
    bool offered;
  };
  for (const Case& c : {Case{"1.0.11", false}, Case{"1.0.10", false}, Case{"1.0.12-beta", false},
                        Case{"1.0.12", true}, Case{"2.0.0", true}}) {
    // The folder follows the version of the case, so the channel rule is met each time and only
    // the version decides.
    const std::string url = base + "/statics/apps/tovi-bot/win/" + c.version + "/x86_64/p.sh";
    serve(answer(manifest(c.version, url, "c2ln")));
    auto found = check();
    ASSERT_TRUE(found) << c.version << ": " << found.error().message;
    // A release that is not newer is a successful check with an empty optional and not a failure.
    EXPECT_EQ(found->has_value(), c.offered) << c.version;
  }
}

TEST_F(UpdateCheckTest, EachFailureHasItsMessage) {
  const std::string url = base + package_path;
  json top_level = {{"version", "1.0.12"}, {"url", url}, {"signature", "c2ln"}};
  json no_platform = manifest("1.0.12", url, "c2ln");
  no_platform["platforms"] = {{"windows-x86_64", {{"url", url}, {"signature", "c2ln"}}}};
  json no_signature = manifest("1.0.12", url, "c2ln");
  // "1.0.12+" has 7 bytes, and 121 more make 128, the longest version accepted. The case with one
  // more "b" has 129.
  const std::string long_version = "1.0.12+" + std::string(121, 'b');  // 128 bytes
  // Builds a matching URL for the long versions, so that their refusal can only come from the
  // length and not from the channel rule.
  auto in_channel = [](const std::string& version) {
    return base + "/statics/apps/tovi-bot/win/" + version + "/x86_64/p.sh";
  };
  no_signature["platforms"]["linux-x86_64"].erase("signature");
  json nested_257 = manifest("1.0.12", url, "c2ln");
  // The value has 256 levels, and the manifest object around it adds one more.
  nested_257["x"] = json::parse(tovi::test::nested_json(256));
  struct Case {
    const char* what;
    json answer;
    std::optional<std::string_view> message;  // none: an update is offered
  };
  const std::vector<Case> cases = {
      {"top-level url and signature", answer(top_level), std::nullopt},
      {"204", {{"status", 204}}, std::nullopt},
      {"404", answer(json("gone"), 404), check_failed_message},
      {"a redirect", {{"status", 302}, {"headers", {{"Location", base + "/other.json"}}}}, check_failed_message},
      {"not JSON", {{"status", 200}, {"body", "{\"version\":"}}, check_failed_message},
      {"no version", answer(json{{"url", url}, {"signature", "c2ln"}}), check_failed_message},
      {"a version that is no semantic version", answer(manifest("v1.0.12", url, "c2ln")), check_failed_message},
      {"a version of 129 bytes", answer(manifest(long_version + "b", in_channel(long_version + "b"), "c2ln")),
       check_failed_message},
      {"a version of 128 bytes", answer(manifest(long_version, in_channel(long_version), "c2ln")), std::nullopt},
      {"no entry for this platform", answer(no_platform), check_failed_message},
      {"no signature", answer(no_signature), check_failed_message},
      {"nested 257 levels", answer(nested_257), check_failed_message},
      {"a manifest over 4 MiB",
       {{"status", 200}, {"body", manifest("1.0.12", url, "c2ln").dump() + std::string(4u << 20, ' ')}},
       check_failed_message},
      {"a manifest of exactly 4 MiB",
       {{"status", 200},
        {"body", [&] {
           // Spaces after a JSON value are allowed, so the padding changes only the size. The body
           // is filled up to exactly 4194304 bytes, while the case before it appends that many
           // spaces to the manifest and so goes over.
           std::string text = manifest("1.0.12", url, "c2ln").dump();
           return text + std::string((4u << 20) - text.size(), ' ');
         }()}},
       std::nullopt},
      {"a package outside the channel", answer(manifest("1.0.12", "https://cdn.example/p.sh", "c2ln")),
       outside_channel_message},
      {"a package in another version's folder",
       answer(manifest("1.0.13", url, "c2ln")), outside_channel_message},
  };
  for (const Case& c : cases) {
    serve(c.answer);
    auto found = check();
    if (c.message) {
      // A success is turned into the text "an answer", so that an unexpected one fails with a
      // readable difference and error() is not called on it.
      EXPECT_EQ(found ? std::string("an answer") : found.error().message, *c.message) << c.what;
    } else {
      // Success is all that is asked for here. Whether an update came with it is not looked at.
      EXPECT_TRUE(found) << c.what << ": " << found.error().message;
    }
  }
}

TEST_F(UpdateCheckTest, TheConfigurationDecidesWhetherAnUpdaterCanBeBuilt) {
  const std::string pubkey = crypto::base64_encode(key->public_key_file());
  struct Case {
    const char* what;
    json entry;
    std::string_view message;
  };
  // The first five cases have a valid key and no usable https endpoint, the last one a valid
  // endpoint and no usable key. That keeps the two messages apart.
  const std::vector<Case> cases = {
      {"no endpoints", {{"pubkey", pubkey}}, endpoint_unavailable_message},
      {"endpoints not a list", {{"endpoints", base + manifest_path}, {"pubkey", pubkey}}, endpoint_unavailable_message},
      {"an empty list", {{"endpoints", json::array()}, {"pubkey", pubkey}}, endpoint_unavailable_message},
      {"not a URL", {{"endpoints", {"releases/latest.json"}}, {"pubkey", pubkey}}, endpoint_unavailable_message},
      {"http", {{"endpoints", {std::string("http://") + host + manifest_path}}, {"pubkey", pubkey}},
       endpoint_unavailable_message},
      {"a key that is no minisign key", {{"endpoints", {base + manifest_path}}, {"pubkey", "c2ln"}},
       updater_unavailable_message},
  };
  for (const Case& c : cases) {
    // The component can still be added with each of these entries. The error appears only when a
    // check tries to build the updater.
    start_app(c.entry);
    server_->clear_requests();
    auto found = check();
    EXPECT_EQ(found ? std::string("an answer") : found.error().message, c.message) << c.what;
    // The failure has to come before any network traffic, so the log that was just cleared stays
    // empty.
    EXPECT_TRUE(server_->requests().empty()) << c.what;
  }
}

TEST_F(UpdateCheckTest, TheDownloadReportsEveryChunkAndVerifiesThePackageInBothSignatureForms) {
  // The long tail makes the body arrive in several pieces. The count of chunks below depends on
  // it.
  const std::string big = package + std::string(300000, '#');
  // minisign has two signature forms, the prehashed one and the older legacy one, and the same
  // public key has to accept both.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    serve(answer(manifest("1.0.12", base + package_path, crypto::base64_encode(key->sign(big, legacy)))), big);
    auto found = check();
    ASSERT_TRUE(found && *found);
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    int chunks = 0;
    bool finished = false;
    auto downloaded = (*found)->download(
        [&](std::size_t chunk, std::optional<std::uint64_t> length) {
          // The callback gets the size of the new piece and not a running sum, so the pieces have
          // to be added up here.
          received += chunk;
          total = length;
          ++chunks;
        },
        [&] { finished = true; });
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(downloaded->size(), big.size());
    // If the bytes cannot be read back, the fallback text turns that into an ordinary mismatch.
    EXPECT_EQ(downloaded->bytes().value_or("unreadable"), big);
    EXPECT_EQ(received, big.size());
    // `total` is an optional, and an empty one is unequal to any number, so this also requires
    // that a length was reported.
    EXPECT_EQ(total, big.size());
    EXPECT_GT(chunks, 1);
    EXPECT_TRUE(finished);
  }
}

TEST_F(UpdateCheckTest, APackageThatDoesNotVerifyOrArriveIsAFailure) {
  const std::string other_package = package + "rm -rf /\n";
  struct Case {
    const char* what;
    std::string signature;
    json package_answer;
  };
  // Each case leaves just one thing wrong. The 404, for example, comes with the right package and
  // a signature that fits it, so only the status can make the download fail.
  const std::vector<Case> cases = {
      {"another package's signature", signature_of(other_package), {{"status", 200}, {"body", package}}},
      {"another package's legacy signature", crypto::base64_encode(key->sign(other_package, /*legacy=*/true)),
       {{"status", 200}, {"body", package}}},
      {"a signature that is no base64", "%%%", {{"status", 200}, {"body", package}}},
      {"a redirect", signature_of(package), {{"status", 302}, {"headers", {{"Location", base + "/x"}}}}},
      {"404", signature_of(package), {{"status", 404}, {"body", package}}},
  };
  for (const Case& c : cases) {
    serve(answer(manifest("1.0.12", base + package_path, c.signature)), "", c.package_answer);
    auto found = check();
    // The check has to succeed in each case, even with "%%%" as the signature, so that the failure
    // belongs to the download alone.
    ASSERT_TRUE(found && *found) << c.what;
    auto downloaded = (*found)->download({}, {});
    EXPECT_FALSE(downloaded) << c.what;
  }
}

framework::Builder with_updates() {
  framework::Builder builder;
  // The update loop leaves its result in this managed state, where a test can read it through
  // status_snapshot().
  builder.manage<CloudUpdates>();
  return builder;
}

// The builder is only handed out once the updater component is registered.
bool has_updater(const framework::App& app) {
  // A builder that fails for some other reason still shows that the component is there, so only
  // this one message counts as missing.
  auto builder = framework::updater_builder(app);
  return builder || builder.error().message != "the updater component is not registered";
}

TEST_F(UpdateCheckTest, TheLoopChecksAtOnceAndThenAnIntervalAfterEachCheckHasEnded) {
  // Each check takes 300 ms at the server; the loop waits 400 ms after each has ended.
  json slow = answer(manifest("1.0.12", base + package_path, "c2ln"));
  slow["delay_headers"] = 0.3;
  serve(slow);
  // Uses an app of its own and not app_, which already has the component from SetUp. Here
  // start_shell_updates_every has to register it.
  auto h = test::make_app(with_updates(), [&](framework::AppContext& c) {
    c.config.plugins["updater"] = {{"endpoints", {base + manifest_path}}, {"pubkey", crypto::base64_encode(key->public_key_file())}};
  });
  ASSERT_TRUE(h.app);
  framework::UpdaterOptions options;
  options.client = server_->client_options(host, 5s, 5s);
  const auto started = std::chrono::steady_clock::now();
  // The steady clock limits the wait below, but the server's arrival times are compared with
  // wall-clock seconds, so the start is noted on both clocks.
  const double started_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(start_shell_updates_every(*h.app, 400ms, options));
  EXPECT_TRUE(has_updater(*h.app));

  while (server_->requests().size() < 3 && std::chrono::steady_clock::now() - started < 30s)
    std::this_thread::sleep_for(5ms);
  // The server's own arrival times: a test thread that wakes late cannot shorten a gap.
  std::vector<double> seen;
  for (const auto& request : server_->requests()) seen.push_back(request["time"].get<double>());
  ASSERT_GE(seen.size(), 3u);
  EXPECT_LT(seen[0] - started_at, 2.0);  // the first check does not wait
  for (std::size_t i = 1; i < 3; ++i) {
    // A loop that started a check every 400 ms, whatever the length of the check, would leave gaps
    // of about 0.4 s and fail here. The 0.02 s allow for small differences in timing.
    EXPECT_GE(seen[i] - seen[i - 1], 0.7 - 0.02) << i;  // 300 ms of check + 400 ms of waiting
  }
  auto status = h.app->state<CloudUpdates>().status_snapshot();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->version, "1.0.12");
}

TEST_F(UpdateCheckTest, WithoutAnUpdaterEntryNothingStartsAndABadEntryFailsTheStart) {
  // A missing entry and a broken one are different cases: without an entry the start succeeds and
  // registers nothing, while an entry without a pubkey makes the start itself fail.
  auto none = test::make_app(with_updates(),
                             [](framework::AppContext& c) { c.config.plugins.erase("updater"); });
  ASSERT_TRUE(none.app);
  ASSERT_TRUE(start_shell_updates_every(*none.app, 100ms, {}));
  EXPECT_FALSE(has_updater(*none.app));

  auto bad = test::make_app(with_updates(), [](framework::AppContext& c) {
    c.config.plugins["updater"] = {{"endpoints", {base + manifest_path}}};  // no pubkey
  });
  ASSERT_TRUE(bad.app);
  EXPECT_FALSE(start_shell_updates_every(*bad.app, 100ms, {}));
  // Three intervals of 100 ms pass, enough for a loop started by mistake to show up in the
  // server's log.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace tovi::cloud_updates
