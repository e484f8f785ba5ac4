/*
 * Opens model channels against a scripted HTTPS peer and follows each channel's life through the
 * number of free permits in GatePermit. The fixture fills a ChannelOpening with replaceable hooks,
 * and a test swaps a hook, the window's cookies or the server script before it calls open(). A
 * successful opening takes a permit and returns the channel id, while the polling goes on in the
 * background on the runtime. The permit count is read through static calls and so shared by the
 * tests, which is why SetUp asks for a full gate and TearDown waits until it is full again.
 */
#include "cloud_model/model_channel.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "cloud_client/session_cookie.h"
#include "framework/app/runtime.h"
#include "support/model_worker/worker_folder.h"
#include "unit/cloud_client/fake_window.h"
#include "unit/net/https_standin.h"

namespace tovi::cloud_model {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view host = "cloud.test";
const std::string base_text = "https://cloud.test/app/";

// The condition is tried before the deadline is looked at, so it runs at least once even with a
// zero timeout. A condition that is already true costs no sleep.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ChannelId, IsV3AndSixtyFourFreshLowercaseHexDigits) {
  std::set<std::string> seen;
  const std::regex form("v3\\.[0-9a-f]{64}");
  for (int i = 0; i < 200; ++i) {
    auto id = new_channel_id();
    // The length is the prefix "v3." with 3 characters plus 64 hex digits, so 67.
    EXPECT_EQ(id.size(), 67u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 200 entries after 200 inserts mean that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
}

class ModelChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki = test::test_pki({std::string(host)});
    ASSERT_NE(pki, nullptr);
    cloud = test::HttpsStandin::start(*pki);
    ASSERT_NE(cloud, nullptr);
    // Polls are held a while and answered 204: every opened channel stays open.
    cloud->script({{"/app/api/desktop-model/next", {{"status", 204}, {"delay_headers", 0.3}}}});
    window = std::make_shared<test::FakeWindow>("main", base_text);
    window->set_cookies(std::vector<framework::Cookie>{
        {std::string(cloud_client::session_cookie_name), "tok", std::string(host), "/", true, true, std::nullopt}});
    opening.verified_cloud_base = [](const framework::Window&) -> framework::Result<url::Url> {
      return *url::Url::parse(base_text);
    };
    opening.app_data_dir = [this]() -> framework::Result<std::filesystem::path> { return folder.path(); };
    opening.settings.executor = runtime.executor();
    opening.settings.client_options = cloud->client_options(host, 10s, 10s);
    opening.settings.own_executable = folder.own_executable();
    ASSERT_EQ(GatePermit::available(), model_transport_permits);
  }
  void TearDown() override {
    // Leaving the cloud application ends every channel at its next poll. A SetUp that
    // failed before the window was made opened no channel.
    if (window) window->set_url("tovi://localhost/");
    // Channels end at their next poll and not inside set_url, so the count has to be waited for.
    // The wait also comes before the members are destroyed, while the server and the folder still
    // exist.
    EXPECT_TRUE(wait_for([] { return GatePermit::available() == model_transport_permits; }));
  }

  framework::Result<std::string> open() {
    return open_model_channel_with(test::window_of(window), std::nullopt, opening);
  }

  // Members are destroyed in reverse order, so the runtime, declared first, goes last and outlives
  // the opening that holds its executor.
  framework::Runtime runtime{2};
  const test::TestPki* pki = nullptr;
  std::unique_ptr<test::HttpsStandin> cloud;
  std::shared_ptr<test::FakeWindow> window;
  test::WorkerFolder folder;
  ChannelOpening opening;
};

TEST_F(ModelChannelTest, ThirtyTwoChannelsAtOnceAndThe33rdIsBusyUntilOneEnds) {
  std::set<std::string> ids;
  for (std::size_t i = 0; i < model_transport_permits; ++i) {
    auto id = open();
    ASSERT_TRUE(id) << i << ": " << id.error().message;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), model_transport_permits);
  EXPECT_EQ(GatePermit::available(), 0u);
  auto busy = open();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "Desktop model transport is busy.");
  EXPECT_EQ(GatePermit::available(), 0u);

  // Every channel polls (with its own id).
  EXPECT_TRUE(wait_for([&] {
    // The set is rebuilt from the whole request log on each try. Equality with ids asks for a poll
    // from each opened channel and also rules out an id that open() never returned.
    std::set<std::string> polled;
    for (auto& r : cloud->requests())
      for (auto& h : r["headers"])
        if (h[0] == "x-tovi-model-channel") polled.insert(h[1]);
    return polled == ids;
  }));

  // One channel ends (its cloud answers an error): the next opening succeeds.
  cloud->script({{"/app/api/desktop-model/next", {{"status", 500}}}});
  // The 500 answers whichever polls arrive while it is in place, so more than one channel may end.
  // The test therefore asks for at least one free permit and not for exactly one.
  EXPECT_TRUE(wait_for([] { return GatePermit::available() > 0; }));
  cloud->script({{"/app/api/desktop-model/next", {{"status", 204}, {"delay_headers", 0.3}}}});
  EXPECT_TRUE(open());
}

TEST_F(ModelChannelTest, RefusedOpeningsGiveThePermitBack) {
  opening.verified_cloud_base = [](const framework::Window&) -> framework::Result<url::Url> {
    return framework::fail(framework::ErrorCode::failed,
                           "Model sign-in requires the current verified secure App connection.");
  };
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Model sign-in requires the current verified secure App connection.");
  // The count is read once, without wait_for: a refused opening has to return its permit before
  // open() itself returns.
  EXPECT_EQ(GatePermit::available(), model_transport_permits);

  opening.verified_cloud_base = [](const framework::Window&) -> framework::Result<url::Url> {
    return *url::Url::parse(base_text);
  };
  opening.app_data_dir = []() -> framework::Result<std::filesystem::path> {
    return framework::fail(framework::ErrorCode::failed, "no HOME");
  };
  auto no_folder = open();
  ASSERT_FALSE(no_folder);
  // The hook's own text "no HOME" does not reach the caller, who gets one fixed message for the
  // missing folder.
  EXPECT_EQ(no_folder.error().message, "Desktop key storage unavailable.");
  EXPECT_EQ(GatePermit::available(), model_transport_permits);
  EXPECT_TRUE(cloud->requests().empty());
}

TEST_F(ModelChannelTest, TheIdComesBackEvenWhenTheChannelEndsAtOnce) {
  window->set_cookies(std::vector<framework::Cookie>{});  // no session cookie: the loop ends at once
  auto id = open();
  // A missing cookie is no error of the opening: the caller gets a normal id, and the end of the
  // channel shows only in the returned permit.
  ASSERT_TRUE(id);
  EXPECT_EQ(id->substr(0, 3), "v3.");
  EXPECT_TRUE(wait_for([] { return GatePermit::available() == model_transport_permits; }));
  EXPECT_TRUE(cloud->requests().empty());
}

}  // namespace
}  // namespace tovi::cloud_model
