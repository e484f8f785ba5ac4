#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cloud_client/handshake.h"
#include "support/nested_json.h"
#include "support/temp_dir.h"
#include "unit/cloud_client/fake_window.h"
#include "unit/net/https_standin.h"

using namespace std::chrono_literals;
using namespace tovi::cloud_client;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string host(tovi::build::cloud_host);
const std::string app_url(tovi::build::cloud_app_url);
const std::string info_path = "/tovi-bot/bot/api/zamrilodex/info";

// This text covers failures of the exchange and of local state: network, HTTP status, unparsable
// body, poisoned lock, record file and navigation. The three below it come from check_cloud_info,
// once the body has parsed.
const char* failure_text = "暂时无法连接云服务，请检查网络和服务地址后重试。";
const char* not_ready = "云服务尚未就绪，请稍后重试。";
const char* incompatible = "客户端与云服务版本不兼容，请安装对应的新版客户端。";
const char* no_identity = "云服务缺少有效的部署标识。";

// Numbers are unsigned, as the parser gives them for JSON text without a sign.
json good_info(const std::string& id = "dep-1") {
  return {{"mode", "sse"},
          {"storage", "postgres"},
          {"durableHistory", true},
          {"clientProtocol", {{"min", 1u}, {"max", 1u}}},
          {"minShellVersion", "1.0.11"},
          {"deploymentId", id}};
}

// The document is taken by value, so one member is replaced or added in a copy and the rest stays
// acceptable. A refusal can then only come from that member.
json with(json info, const std::string& key, json value) {
  info[key] = std::move(value);
  return info;
}

// Going through text keeps how a number was spelled. The parser makes a float of 1.0 and 1e0, and
// a signed integer of -0, so none of them is the unsigned number that the protocol check wants.
json parsed(const std::string& text) { return json::parse(text); }

TEST(ParseShellVersion, ThreeUnsignedParts) {
  using V = ShellVersion;
  // Each part is an unsigned 64-bit number: 18446744073709551615 is the largest that fits, and one
  // more is refused instead of wrapping. Leading zeros and a single plus sign before digits are
  // accepted, so "+1.00.7" equals 1.0.7, but a plus without digits is not. Nothing is trimmed.
  const std::vector<std::pair<std::string, std::optional<V>>> cases = {
      {"1.0.11", V{1, 0, 11}},
      {"+1.00.7", V{1, 0, 7}},
      {"0.99.99999", V{0, 99, 99999}},
      {"18446744073709551615.0.0", V{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.0", std::nullopt},
      {"1.0.11.0", std::nullopt},
      {"1.0.11.", std::nullopt},
      {"1..11", std::nullopt},
      {".1.0", std::nullopt},
      {"1.0.11-beta", std::nullopt},
      {" 1.0.0", std::nullopt},
      {"1.0.0 ", std::nullopt},
      {"-1.0.0", std::nullopt},
      {"+.0.0", std::nullopt},
      {"++1.0.0", std::nullopt},
      {"1.0.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_shell_version(text), expected) << "'" << text << "'";
}

TEST(IsValidDeploymentId, LengthInBytesAndNoControlCharacters) {
  // Control characters are refused in all three ranges: below U+0020, at U+007F, and from U+0080
  // to U+009F; U+00A0 is the first one accepted again. The nul case passes its length of 4
  // explicitly, because a plain literal would end before the nul and become the valid id "nul".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"dep-1", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {std::string(66, 'a') + "部署标", true},   // 66 + 9 bytes
      {std::string(195, 'a') + "部署", false},  // 201 bytes in 197 characters
      {"with space", true},
      {"", false},
      {"line\nfeed", false},
      {"tab\t", false},
      {std::string("nul\0", 4), false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},     // U+0085
      {"c1\xc2\x9f", false},     // U+009F
      {"nbsp\xc2\xa0", true},    // U+00A0
      {"bad\xff", false},        // not UTF-8
  };
  for (const auto& [id, valid] : cases) {
    auto result = is_valid_deployment_id(id);
    EXPECT_EQ(result.has_value(), valid) << id;
    if (result) {
      EXPECT_EQ(*result, id);
    }
  }
  // A missing id is refused just as an empty one is.
  EXPECT_FALSE(is_valid_deployment_id(std::nullopt));
}

// The protocol range must include 1: 0..5 and 1..1 do, 2..3 starts too late and 0..0 ends too
// early. The required shell version may be at most 1.0.11 and is compared part by part as numbers,
// so 1.0.9 counts as older although it sorts later as text.
TEST(CheckCloudInfo, EachTestDecidesItsMessage) {
  // An empty array lacks every member yet gives not_ready, so that message takes precedence over
  // the version and identity ones. Types are strict as well: 1 and "true" do not pass for a true
  // durableHistory.
  const std::vector<std::tuple<std::string, json, std::optional<std::string>>> cases = {
      {"good", good_info(), std::nullopt},
      {"protocol 0..5", with(good_info(), "clientProtocol", {{"min", 0u}, {"max", 5u}}), std::nullopt},
      {"older shell required", with(good_info(), "minShellVersion", "1.0.9"), std::nullopt},
      {"much older shell", with(good_info(), "minShellVersion", "0.99.99999"), std::nullopt},
      {"extra members", with(good_info(), "other", {{"x", 1}}), std::nullopt},
      {"empty array", json::array(), not_ready},
      {"a string", json("sse"), not_ready},
      {"mode other", with(good_info(), "mode", "poll"), not_ready},
      {"mode other case", with(good_info(), "mode", "SSE"), not_ready},
      {"mode padded", with(good_info(), "mode", "sse "), not_ready},
      {"storage missing", [] { auto i = good_info(); i.erase("storage"); return i; }(), not_ready},
      {"durableHistory string", with(good_info(), "durableHistory", "true"), not_ready},
      {"durableHistory 1", with(good_info(), "durableHistory", 1), not_ready},
      {"durableHistory false", with(good_info(), "durableHistory", false), not_ready},
      {"protocol 2..3", with(good_info(), "clientProtocol", {{"min", 2u}, {"max", 3u}}), incompatible},
      {"protocol max 0", with(good_info(), "clientProtocol", {{"min", 0u}, {"max", 0u}}), incompatible},
      {"protocol min 1.0", parsed(R"({"mode":"sse","storage":"postgres","durableHistory":true,
          "clientProtocol":{"min":1.0,"max":1},"minShellVersion":"1.0.11","deploymentId":"d"})"), incompatible},
      {"protocol min 1e0", parsed(R"({"mode":"sse","storage":"postgres","durableHistory":true,
          "clientProtocol":{"min":1e0,"max":1},"minShellVersion":"1.0.11","deploymentId":"d"})"), incompatible},
      {"protocol min -0", parsed(R"({"mode":"sse","storage":"postgres","durableHistory":true,
          "clientProtocol":{"min":-0,"max":1},"minShellVersion":"1.0.11","deploymentId":"d"})"), incompatible},
      {"protocol max too big", parsed(R"({"mode":"sse","storage":"postgres","durableHistory":true,
          "clientProtocol":{"min":1,"max":18446744073709551616},"minShellVersion":"1.0.11","deploymentId":"d"})"),
       incompatible},
      {"protocol not an object", with(good_info(), "clientProtocol", json::array({1, 1})), incompatible},
      {"protocol min string", with(good_info(), "clientProtocol", {{"min", "1"}, {"max", 1u}}), incompatible},
      {"shell 1.0.12", with(good_info(), "minShellVersion", "1.0.12"), incompatible},
      {"shell 1.1.0", with(good_info(), "minShellVersion", "1.1.0"), incompatible},
      {"shell 2.0.0", with(good_info(), "minShellVersion", "2.0.0"), incompatible},
      {"shell 1.0", with(good_info(), "minShellVersion", "1.0"), incompatible},
      {"shell a number", with(good_info(), "minShellVersion", 1), incompatible},
      {"id 201 bytes", good_info(std::string(201, 'x')), no_identity},
      {"id empty", good_info(""), no_identity},
      {"id a number", with(good_info(), "deploymentId", 7), no_identity},
      {"id line feed", good_info("a\nb"), no_identity},
      {"id tab", good_info("a\tb"), no_identity},
      {"id missing", [] { auto i = good_info(); i.erase("deploymentId"); return i; }(), no_identity},
  };
  for (const auto& [what, info, message] : cases) {
    auto result = check_cloud_info(info);
    if (message) {
      ASSERT_FALSE(result) << what;
      EXPECT_EQ(result.error().message, *message) << what;
    } else {
      ASSERT_TRUE(result) << what << ": " << result.error().message;
    }
  }
  EXPECT_EQ(check_cloud_info(good_info(" id with spaces ")).value(), " id with spaces ");  // untrimmed
  EXPECT_EQ(check_cloud_info(good_info(std::string(200, 'x'))).value(), std::string(200, 'x'));
}

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    pki_ = tovi::test::test_pki({host});
    ASSERT_TRUE(pki_);
    server_ = tovi::test::HttpsStandin::start(*pki_);
    ASSERT_TRUE(server_);
    window_ = std::make_shared<tovi::test::FakeWindow>("main", "tovi://localhost/");
    **connection_.profile.lock() = run_profile_;
  }

  void answer(json info_answer) { server_->script({{info_path, std::move(info_answer)}}); }
  void answer_info(const json& info) { answer({{"status", 200}, {"body", info.dump()}}); }

  // The outer optional only says whether the caller chose a folder; without one, data_dir_ is
  // used. The inner Result may itself be an error, which is how a test passes a folder that could
  // not be resolved. The two durations limit the wait for the reply and for its body separately.
  std::optional<std::string> handshake(std::chrono::milliseconds reply = 5s, std::chrono::milliseconds body = 5s,
                                       std::optional<tovi::framework::Result<fs::path>> dir = std::nullopt) {
    auto options = server_->client_options(host, reply, body);
    return cloud_handshake(tovi::test::window_of(window_), connection_, dir.value_or(data_dir_), options);
  }

  // Reads the raw bytes, so that comparisons with serialize_stored_connection are exact. No value
  // means the file could not be opened, which the tests take as no record written.
  std::optional<std::string> file() const {
    std::ifstream in(data_dir_ / "cloud-deployment.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Copies the record out and lets go of the lock within the statement, since the handshake needs
  // the same lock. It must not be called once the lock is poisoned, because there is then no guard
  // to dereference.
  std::optional<StoredConnection> stored() { return **connection_.stored.lock(); }

  // What a failed handshake must leave alone.
  void expect_nothing_changed(const std::string& what) {
    // These checks look at the whole life of the fixture, not just the last call. They hold only
    // while no handshake in the test has succeeded, so they must come before any successful one.
    EXPECT_FALSE(file()) << what;
    EXPECT_FALSE(stored()) << what;
    EXPECT_FALSE(connection_.verified) << what;
    EXPECT_FALSE(connection_.identity_changed) << what;
    EXPECT_TRUE(window_->navigations().empty()) << what;
    EXPECT_EQ(window_->clears(), 0) << what;
  }

  // A fixed value that SetUp puts in place of the random-looking profile of a new Connection, so
  // expected records can be written out in full.
  const Profile run_profile_{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  // Borrowed: the fixture never frees it.
  const tovi::test::TestPki* pki_ = nullptr;
  std::unique_ptr<tovi::test::HttpsStandin> server_;
  // The order of these members matters. They are initialised from top to bottom, and root_ reads
  // temp_ while data_dir_ reads root_.
  tovi::test::TempDir temp_{"tovi-handshake"};
  const fs::path root_ = temp_.path();
  // SetUp does not create this folder; a successful handshake has to do so before it can write the
  // record.
  const fs::path data_dir_ = root_ / "app";
  std::shared_ptr<tovi::test::FakeWindow> window_;
  Connection connection_;
};

TEST_F(HandshakeTest, FirstRunRemembersTheRunsProfileAndGoesToSignIn) {
  answer_info(good_info("dep-1"));
  testing::internal::CaptureStderr();
  auto result = handshake();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(result) << *result;

  // With nothing remembered, the record takes the profile the connection already has instead of a
  // new one, so the next run finds the profile that this sign-in used.
  const StoredConnection expected{app_url, "dep-1", run_profile_};
  EXPECT_EQ(file(), serialize_stored_connection(expected));
  EXPECT_EQ(stored(), expected);
  EXPECT_TRUE(connection_.verified);
  EXPECT_FALSE(connection_.identity_changed);
  EXPECT_EQ(window_->navigations(), std::vector<std::string>{app_url + "/sign"});
  EXPECT_EQ(window_->clears(), 0);

  auto seen = server_->requests();
  // One handshake makes exactly one request, with no retry and no second lookup.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], info_path);
  EXPECT_EQ(seen[0]["body"], "");
}

TEST_F(HandshakeTest, SameIdentityRewritesTheSameRecord) {
  // Origin, id and profile all match what the handshake will find, so it takes the same path to
  // sign-in as a first run.
  const StoredConnection remembered{app_url, "dep-1", run_profile_};
  **connection_.stored.lock() = remembered;
  answer_info(good_info("dep-1"));
  ASSERT_FALSE(handshake());
  ASSERT_FALSE(handshake());  // every handshake compares with what the previous one left
  EXPECT_EQ(file(), serialize_stored_connection(remembered));
  EXPECT_EQ(stored(), remembered);
  EXPECT_TRUE(connection_.verified);
  // The second handshake navigates again; an unchanged record is no reason to skip it.
  EXPECT_EQ(window_->navigations().size(), 2u);
}

TEST_F(HandshakeTest, ChangedIdentityClearsDataAndRemembersANewProfile) {
  // Both starting values are needed: a handshake that always cleared the flag would pass with
  // false alone, and one that always set it would pass with true alone.
  for (bool verified_before : {false, true}) {
    SCOPED_TRACE(verified_before);
    connection_.verified = verified_before;
    connection_.identity_changed = false;
    **connection_.stored.lock() = StoredConnection{app_url, "dep-1", run_profile_};
    // The connection is shared by both passes, but a new window starts its counts at zero, so the
    // checks for one clear and no navigation apply to this pass only.
    window_ = std::make_shared<tovi::test::FakeWindow>("main", "tovi://localhost/");
    answer_info(good_info("dep-2"));

    auto result = handshake();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "云服务身份已变化，请退出并重新打开客户端，以重新登录。");
    auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->deployment_id, "dep-2");
    EXPECT_NE(record->profile, run_profile_);
    // The new profile cannot be known beforehand, so the file is compared with the record in
    // memory; the two must agree.
    EXPECT_EQ(file(), serialize_stored_connection(*record));
    EXPECT_EQ(**connection_.profile.lock(), run_profile_);  // the running window keeps its folder
    EXPECT_TRUE(connection_.identity_changed);
    EXPECT_EQ(connection_.verified, verified_before);
    EXPECT_EQ(window_->clears(), 1);
    // The window is not sent to sign-in, because the new profile takes effect only after the
    // restart that the message asks for.
    EXPECT_TRUE(window_->navigations().empty());
  }
}

// The remembered origin is compared as exact text. A trailing slash is enough to count as a
// change, even though the deployment id is the same.
TEST_F(HandshakeTest, RecordOfAnotherCloudUrlCountsAsChanged) {
  **connection_.stored.lock() = StoredConnection{app_url + "/", "dep-1", run_profile_};
  answer_info(good_info("dep-1"));
  EXPECT_EQ(handshake(), "云服务身份已变化，请退出并重新打开客户端，以重新登录。");
  // The record now holds the current spelling, so the next handshake would match.
  EXPECT_EQ(stored()->origin, app_url);
}

TEST_F(HandshakeTest, BadRepliesGiveTheirMessagesAndChangeNothing) {
  // The 404 and 500 replies carry a good document, so the status alone must refuse them. In the
  // nested case the document's own object adds one level to the 256 under "x", and the resulting
  // 257 are treated like text that does not parse.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"HTML body", {{"status", 200}, {"body", "<!doctype html><p>hi</p>"}}, failure_text},
      {"empty body", {{"status", 200}, {"body", ""}}, failure_text},
      {"JSON with trailing text", {{"status", 200}, {"body", good_info().dump() + " x"}}, failure_text},
      {"404", {{"status", 404}, {"body", good_info().dump()}}, failure_text},
      {"500", {{"status", 500}, {"body", good_info().dump()}}, failure_text},
      {"204", {{"status", 204}, {"body", ""}}, failure_text},
      {"empty array", {{"status", 200}, {"body", "[]"}}, not_ready},
      {"durableHistory string", {{"status", 200}, {"body", with(good_info(), "durableHistory", "true").dump()}},
       not_ready},
      {"protocol 2..3",
       {{"status", 200}, {"body", with(good_info(), "clientProtocol", {{"min", 2u}, {"max", 3u}}).dump()}},
       incompatible},
      {"newer shell", {{"status", 200}, {"body", with(good_info(), "minShellVersion", "1.0.12").dump()}},
       incompatible},
      {"long identity", {{"status", 200}, {"body", good_info(std::string(201, 'x')).dump()}}, no_identity},
      {"nested 257 levels",
       {{"status", 200}, {"body", with(good_info(), "x", json::parse(tovi::test::nested_json(256))).dump()}},
       failure_text},
  };
  for (const auto& [what, reply, message] : cases) {
    answer(reply);
    testing::internal::CaptureStderr();
    auto result = handshake();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << what;  // only send failures are written
    ASSERT_TRUE(result) << what;
    EXPECT_EQ(*result, message) << what;
    // Checked after every case, as a change left by one reply would otherwise spoil the next.
    expect_nothing_changed(what);
  }
}

// The info document is read into memory: a reply over 4 MiB is refused, even one that
// would parse (here a good document padded with white space).
TEST_F(HandshakeTest, AnInfoReplyOverTheBodyCapIsAFailure) {
  // The spaces alone come to 4,194,304 bytes, exactly 4 MiB, so the document in front of them
  // takes the body over the limit.
  const std::string padded = good_info().dump() + std::string(4 * 1024 * 1024, ' ');
  answer({{"status", 200}, {"body", padded}});
  EXPECT_EQ(handshake(), failure_text);
  expect_nothing_changed("padded to 4 MiB and more");
  answer({{"status", 200}, {"body", good_info().dump() + std::string(1024, ' ')}});
  EXPECT_EQ(handshake(), std::nullopt);  // a little white space is fine
}

TEST_F(HandshakeTest, RedirectIsNotFollowed) {
  // The target of the redirect would answer with a good document, so a client that followed it
  // would succeed and the test would notice.
  server_->script({{info_path, {{"status", 302}, {"headers", {{"Location", "/tovi-bot/bot/elsewhere"}}}}},
                   {"/tovi-bot/bot/elsewhere", {{"status", 200}, {"body", good_info().dump()}}}});
  EXPECT_EQ(handshake(), failure_text);
  expect_nothing_changed("redirect");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(HandshakeTest, SendFailuresWriteOneStandardErrorLineWithoutTheUrl) {
  // A reply that never comes within the reply time-out.
  answer({{"status", 200}, {"body", good_info().dump()}, {"delay_headers", 3}});
  testing::internal::CaptureStderr();
  auto stalled = handshake(300ms);
  std::string stalled_err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stalled, failure_text);
  // The line names the limit that was passed in, here 300 ms.
  EXPECT_EQ(stalled_err, "Cloud handshake request failed: timed out: no reply within 300 ms\n");
  expect_nothing_changed("stall");

  // A certificate from a CA the client does not trust.
  answer_info(good_info());
  auto options = server_->client_options(host, 5s, 5s);
  // Only the trusted CA is exchanged and both time-outs stay at 5 s, which leaves the certificate
  // as the cause of the failure.
  options.ca_pem = pki_->other_ca_pem;
  testing::internal::CaptureStderr();
  auto untrusted = cloud_handshake(tovi::test::window_of(window_), connection_, data_dir_, options);
  std::string untrusted_err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(untrusted, failure_text);
  EXPECT_TRUE(untrusted_err.starts_with("Cloud handshake request failed: TLS failure: ")) << untrusted_err;
  // A single newline that is also the last character means exactly one complete line.
  EXPECT_EQ(std::count(untrusted_err.begin(), untrusted_err.end(), '\n'), 1) << untrusted_err;
  EXPECT_EQ(untrusted_err.back(), '\n');
  for (const auto& err : {stalled_err, untrusted_err}) {
    EXPECT_EQ(err.find("https://"), std::string::npos) << err;
    EXPECT_EQ(err.find("zamrilodex"), std::string::npos) << err;
  }
  expect_nothing_changed("untrusted");
}

TEST_F(HandshakeTest, BodyTimeoutFailsWithoutAStandardErrorLine) {
  answer({{"status", 200}, {"body", good_info().dump()}, {"body_split", 5}, {"delay_body", 2}});
  testing::internal::CaptureStderr();
  // The reply limit stays at 5 s and only the body limit is short, so the failure falls after the
  // reply has begun. That counts as a failed handshake but not as a failed send, and nothing is
  // logged.
  auto result = handshake(5s, 300ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(result, failure_text);
  expect_nothing_changed("body stall");
}

TEST_F(HandshakeTest, PoisonedLocksGiveTheConnectionFailure) {
  answer_info(good_info());
  // The exception leaves the block while the guard is still held, and releasing it during
  // unwinding marks the value as poisoned. The exception is caught here so that the test can go
  // on.
  auto poison = [](auto& value) {
    try {
      auto guard = value.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  };
  poison(connection_.stored);
  EXPECT_EQ(handshake(), failure_text);
  EXPECT_FALSE(file());
  EXPECT_FALSE(connection_.verified);

  // A second connection is needed because the stored lock of the first stays poisoned and would
  // fail the handshake by itself, hiding what the profile lock does.
  Connection other;
  poison(other.profile);
  EXPECT_EQ(cloud_handshake(tovi::test::window_of(window_), other, data_dir_, server_->client_options(host, 5s, 5s)),
            failure_text);
  EXPECT_FALSE(file());
  EXPECT_FALSE(other.verified);
}

TEST_F(HandshakeTest, StorageProblems) {
  answer_info(good_info());
  // No application-data folder: its own message.
  tovi::framework::Result<fs::path> unresolved = tovi::framework::fail(tovi::framework::ErrorCode::failed, "no HOME");
  EXPECT_EQ(handshake(5s, 5s, unresolved), "无法读取客户端连接状态。");
  expect_nothing_changed("unresolved folder");

  // A folder that cannot be created: the connection failure, and `stored` is not replaced.
  std::ofstream(root_ / "app") << "a file in the folder's place";
  EXPECT_EQ(handshake(), failure_text);
  // When the record cannot be written, neither the copy in memory nor the flag may claim a
  // connection that the disk does not know.
  EXPECT_FALSE(stored());
  EXPECT_FALSE(connection_.verified);
}

TEST_F(HandshakeTest, FailedNavigationStillLeavesTheConnectionVerified) {
  answer_info(good_info());
  // Navigation is the last step. When it fails, the record and the flag are already set and are
  // not taken back, although the caller still gets the failure message.
  window_->fail_navigation();
  EXPECT_EQ(handshake(), failure_text);
  EXPECT_TRUE(connection_.verified);
  EXPECT_TRUE(file());
  // The fake records the target before it fails, so this shows one attempt and no retry.
  EXPECT_EQ(window_->navigations(), std::vector<std::string>{app_url + "/sign"});
}

}  // namespace
