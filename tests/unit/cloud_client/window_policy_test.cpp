// The main window's navigation and new-window policy on the headless backend, which
// records what was handed to the system browser.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_client/connection.h"
#include "cloud_client/window_policy.h"
#include "framework/app/builder.h"
#include "framework/config/context.h"
#include "framework/headless/headless.h"
#include "support/headless_app.h"
#include "framework/window/window_builder.h"
#include "support/temp_dir.h"
#include "tovi/build_config.h"
#include "support/test_urls.h"

namespace tovi::cloud_client {
namespace {

namespace fs = std::filesystem;
namespace fw = tovi::framework;
using namespace std::chrono_literals;

// GIO reads the XDG folders once per process, so the recording browser is set up once,
// before any test runs; each test starts from an empty record.
std::string cloud(std::string_view relative) { return test::cloud_url(relative); }
const std::string cloud_host_root = fmt::format("https://{}/", build::cloud_host);
constexpr const char* local_root = "tovi://localhost/";

url::Url parse(const std::string& text) { return test::parse_url(text); }

class WindowPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::Builder builder;
    builder.manage<Connection>();
    h_ = test::make_bare_app(std::move(builder));
    ASSERT_TRUE(h_.app);
  }

  // A window without hooks, so the test alone decides what it shows.
  std::shared_ptr<fw::headless::HeadlessWindowBackend> window(const std::string& label, bool drain = true) {
    auto built = fw::WindowBuilder(*app_, label, fw::WebviewUrl::app("index.html")).build();
    EXPECT_TRUE(built) << built.error().message;
    if (drain) backend_->drain();
    return backend_->window(label);
  }

  void set_verified(bool on) { app_->state<Connection>().verified.store(on); }

  // What the backend was asked to open in the system browser, sorted.
  std::vector<std::string> opened() const {
    auto uris = backend_->opened_uris();
    std::sort(uris.begin(), uris.end());
    return uris;
  }

  test::HeadlessApp h_;
  fw::headless::HeadlessBackend*& backend_ = h_.backend;
  std::optional<fw::App>& app_ = h_.app;
};

struct NavigationCase {
  bool verified;
  std::optional<std::string> shown;  // the main window's page; nothing: unreadable
  std::string target;
  bool allowed;
  bool opened;
};

TEST_F(WindowPolicy, NavigationsFollowTheVerifiedStateAndOnlyPlainHttpsGoesToTheBrowser) {
  const std::string cloud_page = cloud("chat");
  const std::vector<NavigationCase> cases = {
      // Before verification only the local page root loads; https goes to the browser.
      {false, local_root, local_root, true, false},
      {false, local_root, cloud("sign"), false, true},
      {false, local_root, "https://elsewhere.example/before", false, true},
      {false, local_root, "tovi://localhost/index.html", false, false},
      {false, local_root, "http://elsewhere.example/before", false, false},
      {false, cloud_page, "about:srcdoc", false, false},
      // After verification: the cloud application and the local page root.
      {true, cloud_page, local_root, true, false},
      {true, local_root, cloud("sign"), true, false},
      {true, cloud_page, std::string(build::cloud_app_url), true, false},
      {true, cloud_page, cloud(""), true, false},
      {true, cloud_page, cloud("a/b/c?q=1&r=%20#frag"), true, false},
      {true, cloud_page, cloud("../bot/x"), true, false},  // resolves inside the base
      {true, cloud_page, cloud_host_root, false, true},
      {true, cloud_page, fmt::format("https://{}/tovi-bot/botx", build::cloud_host), false, true},
      {true, cloud_page, fmt::format("https://{}/tovi-bot", build::cloud_host), false, true},
      {true, cloud_page, fmt::format("https://{}:8443/tovi-bot/bot/", build::cloud_host), false, true},
      {true, cloud_page, fmt::format("https://{}.evil.example/tovi-bot/bot/", build::cloud_host), false, true},
      {true, cloud_page, "https://elsewhere.example/page?x=1#y", false, true},
      {true, cloud_page, fmt::format("http://{}/tovi-bot/bot/", build::cloud_host), false, false},
      {true, cloud_page, "http://elsewhere.example/", false, false},
      {true, cloud_page, "mailto:someone@elsewhere.example", false, false},
      {true, cloud_page, "data:text/html,<p>x</p>", false, false},
      {true, cloud_page, "tovi://localhost/index.html", false, false},
      {true, cloud_page, fmt::format("https://user@{}/tovi-bot/bot/sign", build::cloud_host), false, false},
      {true, cloud_page, "https://user:secret@elsewhere.example/", false, false},
      {true, cloud_page, "https://:secret@elsewhere.example/", false, false},
      // Frames of srcdoc documents belong to the cloud application only.
      {true, cloud_page, "about:srcdoc", true, false},
      {true, local_root, "about:srcdoc", false, false},
      {true, "https://elsewhere.example/", "about:srcdoc", false, false},
      {true, std::nullopt, "about:srcdoc", false, false},
      {true, cloud_page, "about:srcdoc?x", false, false},
      {true, cloud_page, "about:blank", false, false},
  };

  // One main window per state of its page: showing a page, or none readable yet.
  auto shown = window("main");
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    std::shared_ptr<fw::headless::HeadlessWindowBackend> unreadable;
    if (c.shown) {
      shown->load_page(parse(*c.shown));
    } else {
      // A window whose first page has not committed reports no URL.
      shown->request_close();
      backend_->drain();
      unreadable = window("main", false);
      ASSERT_FALSE(unreadable->current_url()) << "the new window already shows a page";
    }
    set_verified(c.verified);
    EXPECT_EQ(allow_cloud_navigation(*app_, parse(c.target)), c.allowed)
        << c.target << " verified=" << c.verified << " shown=" << c.shown.value_or("(unreadable)");
    // The web process leaves to the hook whatever the hook may allow.
    if (c.allowed) EXPECT_TRUE(cloud_navigation_rule().allows(parse(c.target))) << c.target;
    if (c.opened) expected.push_back(parse(c.target).href());
    if (unreadable) {
      backend_->drain();
      shown = unreadable;
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened(), expected);
}

TEST(CloudNavigationRule, RefusesEarlyWhatTheHookRefusesInEveryState) {
  const std::vector<std::string> refused = {
      cloud_host_root,
      fmt::format("https://{}/tovi-bot/botx", build::cloud_host),
      fmt::format("https://{}:8443/tovi-bot/bot/", build::cloud_host),
      fmt::format("https://{}.evil.example/tovi-bot/bot/", build::cloud_host),
      fmt::format("https://user@{}/tovi-bot/bot/sign", build::cloud_host),
      fmt::format("http://{}/tovi-bot/bot/", build::cloud_host),
      "https://elsewhere.example/page?x=1#y",
      "mailto:someone@elsewhere.example",
      "data:text/html,<p>x</p>",
      "about:blank",
      "tovi://localhost.evil.example/",
  };
  for (const auto& target : refused) EXPECT_FALSE(cloud_navigation_rule().allows(parse(target))) << target;
}

TEST_F(WindowPolicy, SrcdocNeedsTheWindowLabelledMain) {
  // The cloud page is shown by another window; "main" does not exist.
  auto other = window("other");
  other->load_page(parse(cloud("chat")));
  set_verified(true);
  EXPECT_FALSE(allow_cloud_navigation(*app_, parse("about:srcdoc")));
  EXPECT_TRUE(allow_cloud_navigation(*app_, parse(cloud("chat"))));
  EXPECT_EQ(opened(), std::vector<std::string>{});
}

TEST_F(WindowPolicy, NewWindowsAreAlwaysRefusedAndOnlyHttpsWithoutCredentialsIsOpened) {
  auto main = window("main");
  main->load_page(parse(cloud("chat")));
  struct Case {
    std::string target;
    bool opened;
  };
  const std::vector<Case> cases = {
      {cloud("chat?new=1"), true},  // the cloud application's own pages too
      {cloud_host_root, true},
      {"https://elsewhere.example/popup", true},
      {local_root, false},
      {"http://elsewhere.example/popup", false},
      {"mailto:someone@elsewhere.example", false},
      {"about:blank", false},
      {"about:srcdoc", false},
      {"https://user:secret@elsewhere.example/popup", false},
      {"https://:secret@elsewhere.example/popup", false},
      {fmt::format("https://user@{}/tovi-bot/bot/", build::cloud_host), false},
  };
  std::vector<std::string> expected;
  for (bool verified : {false, true}) {
    set_verified(verified);
    for (const auto& c : cases) {
      const url::Url target = parse(c.target);
      EXPECT_EQ(deny_new_window(*app_, target, fw::NewWindowFeatures{640, 480, 10, 20}), fw::NewWindowResponse::deny)
          << c.target;
      if (c.opened) expected.push_back(target.href());
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened(), expected);
  EXPECT_EQ(app_->windows().size(), 1u);
}

TEST_F(WindowPolicy, OpenExternalHandsOverTheSerialisedUrl) {
  // The parser's form goes out: lower-cased host, default port dropped, dot segments
  // resolved, spaces percent-encoded.
  open_external(*app_, parse("HTTPS://Elsewhere.EXAMPLE:443/a/./b/../c d?x=1 2#f"));
  EXPECT_EQ(opened(), std::vector<std::string>{"https://elsewhere.example/a/c%20d?x=1%202#f"});
}

}  // namespace
}  // namespace tovi::cloud_client
