// The main window's page-load hook and its watchdog on the headless backend, with the
// watchdog's delay shortened. The main window carries the real navigation policy, so the
// watchdog's way back to the local page goes through it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_client/connection.h"
#include "cloud_client/page_load.h"
#include "cloud_client/window_policy.h"
#include "framework/app/builder.h"
#include "framework/config/context.h"
#include "framework/headless/headless.h"
#include "support/headless_app.h"
#include "framework/window/window_builder.h"
#include "tovi/build_config.h"
#include "support/test_urls.h"

namespace tovi::cloud_client {
namespace {

namespace fw = tovi::framework;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fw::PageLoadKind;

// Long enough that back-to-back events always land inside it, short enough for a unit test.
constexpr std::chrono::milliseconds delay = 400ms;

std::string cloud(std::string_view relative) { return test::cloud_url(relative); }

url::Url parse(const std::string& text) { return test::parse_url(text); }

class PageLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::Builder builder;
    builder.manage<Connection>();
    h_ = test::make_bare_app(std::move(builder));
    ASSERT_TRUE(h_.app);
  }

  // "main" on a cloud page after a verified handshake, as the watchdog finds it.
  void open_main() {
    fw::App app = *app_;
    auto built = fw::WindowBuilder(app, "main", fw::WebviewUrl::app("index.html"))
                     .on_navigation([app](const url::Url& target) { return allow_cloud_navigation(app, target); })
                     .build();
    ASSERT_TRUE(built) << built.error().message;
    backend_->drain();
    main_ = backend_->window("main");
    connection().verified.store(true);
    main_->load_page(parse(cloud("chat")));
  }

  Connection& connection() const { return app_->state<Connection>(); }

  void fire(PageLoadKind kind, const std::string& url) {
    detail::on_cloud_page_load(fw::Window(main_), parse(url), kind, delay);
  }

  std::optional<std::string> pending() const {
    auto guard = connection().pending_error.lock();
    if (!guard) {
      ADD_FAILURE() << "pending_error is poisoned";
      return std::nullopt;
    }
    return **guard;
  }
  void set_pending(std::optional<std::string> text) {
    auto guard = connection().pending_error.lock();
    ASSERT_TRUE(guard);
    **guard = std::move(text);
  }

  std::vector<std::string> navigations() const { return main_->snapshot().navigations; }

  // Lets every armed watchdog wake and the main queue run what they posted.
  void let_watchdogs_run() {
    std::this_thread::sleep_for(delay * 2 + 200ms);
    backend_->drain();
  }
  // Waits (bounded) for the first navigation of "main"; the moment it was seen.
  Clock::time_point wait_for_navigation() {
    EXPECT_TRUE(backend_->drain_until([&] { return !navigations().empty(); }, 10s)) << "the watchdog never acted";
    return Clock::now();
  }

  void expect_untouched(const char* what) {
    EXPECT_TRUE(connection().verified.load()) << what;
    EXPECT_EQ(pending(), std::nullopt) << what;
    EXPECT_EQ(navigations(), std::vector<std::string>{}) << what;
    EXPECT_EQ(main_->current_url()->href(), cloud("chat")) << what;
  }

  void expect_sent_back(const char* what) {
    EXPECT_FALSE(connection().verified.load()) << what;
    EXPECT_EQ(pending(), std::string(watchdog_message)) << what;
    EXPECT_EQ(navigations(), std::vector<std::string>{"tovi://localhost/"}) << what;
    backend_->drain();
    ASSERT_TRUE(main_->current_url()) << what;
    EXPECT_EQ(main_->current_url()->href(), "tovi://localhost/") << what;
  }

  test::HeadlessApp h_;
  fw::headless::HeadlessBackend*& backend_ = h_.backend;
  std::optional<fw::App>& app_ = h_.app;
  std::shared_ptr<fw::headless::HeadlessWindowBackend> main_;
};

TEST_F(PageLoad, OnlyCloudApplicationEventsCountAndOnlyTheirStartsArmAWatchdog) {
  open_main();
  struct Event {
    PageLoadKind kind;
    std::string url;
    std::uint64_t counted;
  };
  const std::vector<Event> events = {
      {PageLoadKind::started, cloud("chat"), 1},
      {PageLoadKind::finished, cloud("chat"), 1},  // disarms the watchdog just armed
      {PageLoadKind::finished, cloud("other"), 1},  // counts, arms nothing
      {PageLoadKind::started, std::string(build::cloud_app_url), 1},
      {PageLoadKind::finished, std::string(build::cloud_app_url), 1},
      {PageLoadKind::started, "tovi://localhost/", 0},
      {PageLoadKind::finished, "tovi://localhost/", 0},
      {PageLoadKind::started, fmt::format("https://{}/", build::cloud_host), 0},
      {PageLoadKind::started, fmt::format("http://{}/tovi-bot/bot/", build::cloud_host), 0},
      {PageLoadKind::started, "https://elsewhere.example/", 0},
      {PageLoadKind::finished, "about:blank", 0},
  };
  for (const auto& e : events) {
    const std::uint64_t before = connection().load_generation.load();
    fire(e.kind, e.url);
    EXPECT_EQ(connection().load_generation.load(), before + e.counted) << e.url;
  }
  let_watchdogs_run();
  expect_untouched("every cloud start was followed by a cloud event");
}

TEST_F(PageLoad, ACloudLoadThatNeverEndsSendsTheWindowBackWithTheMessage) {
  open_main();
  set_pending("an older message");
  ASSERT_TRUE(main_->hide());  // in the tray: the window is navigated all the same
  const auto armed = Clock::now();
  fire(PageLoadKind::started, cloud("chat"));
  // Events of other URLs never disarm it.
  fire(PageLoadKind::started, "tovi://localhost/");
  fire(PageLoadKind::finished, "tovi://localhost/");
  fire(PageLoadKind::finished, "https://elsewhere.example/");
  const auto acted = wait_for_navigation();
  EXPECT_GE(acted - armed, delay);
  expect_sent_back("the watchdog acted");
  // The message replaced the older one; the local page's own load arms nothing.
  let_watchdogs_run();
  EXPECT_EQ(navigations().size(), 1u);
  EXPECT_EQ(pending(), std::string(watchdog_message));
}

TEST_F(PageLoad, ACloudLoadThatFailsSendsTheWindowBackAtOnceAndAPendingWatchdogStaysQuiet) {
  open_main();
  fire(PageLoadKind::started, cloud("chat"));  // arms a watchdog
  const auto failed = Clock::now();
  fire(PageLoadKind::failed, cloud("next"));
  EXPECT_LT(Clock::now() - failed, delay) << "sent back only by the watchdog";
  expect_sent_back("the failed load");
  let_watchdogs_run();
  EXPECT_EQ(navigations().size(), 1u) << "the watchdog acted as well";
}

TEST_F(PageLoad, AFailedLoadOutsideTheCloudApplicationChangesNothing) {
  open_main();
  fire(PageLoadKind::failed, "https://elsewhere.example/");
  fire(PageLoadKind::failed, "tovi://localhost/");
  let_watchdogs_run();
  expect_untouched("a failure outside the cloud application");
}

TEST_F(PageLoad, OfTwoOverlappingWatchdogsOnlyTheLaterOneActs) {
  open_main();
  fire(PageLoadKind::started, cloud("first"));
  std::this_thread::sleep_for(20ms);
  const auto second = Clock::now();
  fire(PageLoadKind::started, cloud("second"));
  const auto acted = wait_for_navigation();
  EXPECT_GE(acted - second, delay) << "the first watchdog acted";
  let_watchdogs_run();
  expect_sent_back("one of the two acted");
}

TEST_F(PageLoad, AWatchdogEndsQuietlyWhenItsLoadWasFollowedByAnother) {
  open_main();
  fire(PageLoadKind::started, cloud("first"));
  fire(PageLoadKind::started, cloud("second"));
  fire(PageLoadKind::finished, cloud("second"));
  let_watchdogs_run();
  expect_untouched("the second load finished");
}

TEST_F(PageLoad, WatchdogBodyWithoutMainWindowOrWithAPoisonedMessageLock) {
  Connection& c = connection();

  // An outdated generation changes nothing.
  c.verified.store(true);
  page_load_watchdog(*app_, c.load_generation.load() + 1);
  EXPECT_TRUE(c.verified.load());
  EXPECT_EQ(pending(), std::nullopt);

  // No window labelled "main": the state is still withdrawn and the message left.
  page_load_watchdog(*app_, c.load_generation.load());
  EXPECT_FALSE(c.verified.load());
  EXPECT_EQ(pending(), std::string(watchdog_message));

  // A poisoned lock keeps the message out, but verified is cleared and the window sent back.
  open_main();
  set_pending(std::nullopt);
  try {
    auto guard = c.pending_error.lock();
    throw std::runtime_error("a holder ended abnormally");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(c.pending_error.is_poisoned());
  page_load_watchdog(*app_, c.load_generation.load());
  EXPECT_FALSE(c.verified.load());
  EXPECT_EQ(navigations(), std::vector<std::string>{"tovi://localhost/"});
}

}  // namespace
}  // namespace tovi::cloud_client
