/*
 * Checks what a new Connection holds and when verified_cloud_base gives out a base URL. The table
 * test puts a FakeWindow behind a Window, sets the connection's verified flag and looks at either
 * the returned URL or the one refusal message. The last test keeps one window and flips only the
 * flag between calls.
 */
#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include "cloud_client/connection.h"
#include "unit/cloud_client/fake_window.h"

using namespace tovi::cloud_client;
using tovi::test::FakeWindow;

namespace {

const std::string app_url(tovi::build::cloud_app_url);
constexpr const char* refused = "Model sign-in requires the current verified secure App connection.";

TEST(Connection, StartsIdleWithAFreshProfile) {
  Connection a;
  Connection b;
  EXPECT_FALSE(a.connecting || a.verified || a.identity_changed);
  EXPECT_EQ(a.load_generation, 0u);
  // The first star unwraps the result of lock(), which holds no guard once the lock is poisoned;
  // the second reaches the guarded value.
  EXPECT_FALSE(**a.pending_error.lock());
  EXPECT_FALSE(**a.stored.lock());
  EXPECT_NE(**a.profile.lock(), **b.profile.lock());
}

TEST(VerifiedCloudBase, NeedsMainWindowOnCloudAppAndVerifiedFlag) {
  struct Case {
    std::string label;
    std::optional<std::string> url;  // none: unreadable
    bool verified;
    bool accepted;
  };
  // Each refused row breaks a single condition, so the other two cannot be what refuses it.
  const std::vector<Case> cases = {
      {"main", app_url + "/sign", true, true},
      {"main", app_url, true, true},
      {"main", app_url + "/sign", false, false},
      {"main", "tovi://localhost/", true, false},
      {"main", "https://elsewhere.example/", true, false},
      {"main", std::nullopt, true, false},
      {"business-login", app_url + "/sign", true, false},
      {"mcp-login-1", app_url + "/sign", true, false},
  };
  for (const auto& c : cases) {
    Connection connection;
    connection.verified = c.verified;
    auto fake = std::make_shared<FakeWindow>(c.label, c.url);
    auto base = verified_cloud_base(tovi::test::window_of(fake), connection);
    std::string what = c.label + " " + c.url.value_or("<unreadable>") + (c.verified ? " verified" : "");
    if (c.accepted) {
      ASSERT_TRUE(base) << what;
      // The base is the application root with a slash, whichever page the window shows: both
      // app_url and app_url + "/sign" give app_url + "/".
      EXPECT_EQ(base->href(), app_url + "/") << what;
      EXPECT_EQ(base->scheme(), "https");
    } else {
      ASSERT_FALSE(base) << what;
      EXPECT_EQ(base.error().message, refused) << what;
    }
  }
}

TEST(VerifiedCloudBase, FollowsTheFlagAtEachCall) {
  Connection connection;
  auto fake = std::make_shared<FakeWindow>("main", app_url + "/chat");
  auto window = tovi::test::window_of(fake);
  // The same window and connection serve all three calls, so an answer remembered from an earlier
  // call would fail here.
  EXPECT_FALSE(verified_cloud_base(window, connection));
  connection.verified = true;
  EXPECT_TRUE(verified_cloud_base(window, connection));
  connection.verified = false;  // the watchdog withdrew it
  EXPECT_FALSE(verified_cloud_base(window, connection));
}

}  // namespace
