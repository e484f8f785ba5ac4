// Which page may begin, finish or cancel a sign-in, and what a late result gets: the
// commands run as tasks on a real runtime, with scripted provider steps that the test holds
// open, so a page load, a cancel or a lost connection lands while a step runs.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop_model_auth/sign_in_commands.h"
#include "tovi/build_config.h"
#include "unit/cloud_client/fake_window.h"

namespace {

using namespace std::chrono_literals;
using namespace tovi::desktop_model_auth;
using tovi::framework::ErrorCode;
using tovi::framework::Result;
using tovi::framework::fail;
using tovi::provider_oauth::ApiKeyOutcome;
using tovi::provider_oauth::ProviderOutcome;
using tovi::provider_oauth::ProviderStart;
using tovi::test::FakeWindow;

const std::string unverified = "Model sign-in requires the current verified secure App connection.";

// Folds both arms of a reply into one string, so a single comparison covers value and error. A
// JSON null becomes "null", which is what a successful cancel gives below.
std::string text(const SignInReply& r) { return r ? r->dump() : "rejected: " + r.error().message; }

// A provider step that waits until the test lets it go, then gives its scripted result.
template <typename T>
struct HeldStep {
  // A promise can be set once, so a step serves a single run; script a fresh step for each command
  // that is to reach it.
  std::promise<void> entered;
  std::shared_future<void> release;
  // Already set by the constructor when the step is not held. Setting it again would throw, so
  // release by hand only what was scripted with held = true.
  std::promise<void> releaser;
  T result;
  bool throws = false;

  HeldStep(T value, bool held) : result(std::move(value)) {
    release = releaser.get_future().share();
    if (!held) releaser.set_value();
  }
  // Reports entry before it blocks, so once `entered` is ready the test knows the command has
  // passed its first checks and is inside the step. The wait blocks the calling thread; it does
  // not suspend a coroutine.
  T run() {
    entered.set_value();
    release.wait();
    // Thrown after the release, so a held step can fail late as well.
    if (throws) throw std::runtime_error("step failed");
    return result;
  }
};

class SignInCommandsTest : public ::testing::Test {
 protected:
  // Commands start out with a verified connection; a test that needs it lost clears the flag
  // itself.
  SignInCommandsTest() { connection_.verified.store(true); }

  // Each call builds new functions over the same fixture members, so a running command and a
  // direct cancel or abandon record into the same lists.
  SignInServices services() {
    SignInServices s;
    s.begin = [this](const std::string& provider) {
      std::shared_ptr<HeldStep<Result<ProviderStart>>> step;
      {
        std::lock_guard lock(mutex_);
        providers_.push_back(provider);
        // The step is copied out under the lock and run after it is released. Running it with the
        // mutex held would block the cancel and browser records, and the test's own canceled(),
        // until the step ended.
        step = begin_step_;
      }
      return step->run();
    };
    s.finish = [this](const std::string&) {
      std::shared_ptr<HeldStep<Result<ProviderOutcome>>> step;
      {
        std::lock_guard lock(mutex_);
        step = finish_step_;
      }
      return step->run();
    };
    // Records the id and nothing more. It does not release a held step, so the test still has to
    // do that.
    s.cancel = [this](const std::string& id) {
      std::lock_guard lock(mutex_);
      canceled_.push_back(id);
    };
    s.open_browser = [this](const std::string& url) {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
    };
    return s;
  }

  // Replaces the step without taking the mutex, so call it before starting the command that will
  // read it.
  void script_begin(Result<ProviderStart> result, bool held = false) {
    begin_step_ = std::make_shared<HeldStep<Result<ProviderStart>>>(std::move(result), held);
  }
  void script_finish(Result<ProviderOutcome> result, bool held = false) {
    finish_step_ = std::make_shared<HeldStep<Result<ProviderOutcome>>>(std::move(result), held);
  }

  std::future<SignInReply> spawn(asio::awaitable<SignInReply> task) {
    // Shared with the completion handler, because spawn returns before the task ends. An exception
    // that escapes the task is rethrown by get() in wait().
    auto promise = std::make_shared<std::promise<SignInReply>>();
    auto future = promise->get_future();
    asio::co_spawn(runtime_.executor(), std::move(task), [promise](std::exception_ptr error, SignInReply result) {
      if (error) promise->set_exception(error);
      else promise->set_value(std::move(result));
    });
    return future;
  }
  std::future<SignInReply> begin(tovi::framework::Window window, std::string provider) {
    return spawn(model_auth_begin(std::move(window), std::move(provider), context()));
  }
  std::future<SignInReply> finish(tovi::framework::Window window, std::string id) {
    return spawn(model_auth_finish(std::move(window), std::move(id), context()));
  }
  // Takes the result out of the future, so each future can be read once. "hung" equals no expected
  // reply, so a stuck command fails its comparison after ten seconds.
  static std::string wait(std::future<SignInReply>& f) {
    if (f.wait_for(10s) != std::future_status::ready) return "hung";
    return text(f.get());
  }
  SignInContext context() { return SignInContext{auth_, connection_, runtime_, services()}; }

  // Makes a new window object each time, so begin and finish in one test come from different
  // objects that agree in label and URL.
  tovi::framework::Window cloud_page() const {
    return tovi::test::window_of(std::make_shared<FakeWindow>("main", std::string(tovi::build::cloud_app_url) + "/sign"));
  }
  // The object returned by lock() lives until the end of the full expression, so the number is
  // copied out before it goes.
  std::uint64_t generation() { return (*auth_.state.lock())->generation; }
  std::optional<ModelAuthAttempt> current() { return (*auth_.state.lock())->current; }
  std::vector<std::string> canceled() {
    std::lock_guard lock(mutex_);
    return canceled_;
  }

  tovi::framework::Runtime runtime_{2};
  ModelAuth auth_;
  tovi::cloud_client::Connection connection_;
  std::mutex mutex_;
  // Filled by the service functions under the mutex. Tests read providers_ and opened_ directly,
  // but after the command has replied.
  std::vector<std::string> providers_, canceled_, opened_;
  std::shared_ptr<HeldStep<Result<ProviderStart>>> begin_step_;
  std::shared_ptr<HeldStep<Result<ProviderOutcome>>> finish_step_;
};

ProviderStart started(std::string id) { return ProviderStart{std::move(id), "https://accounts.xai.example/d", "AB-12"}; }

TEST_F(SignInCommandsTest, RefusalsBeforeAnyStepChangeNothing) {
  // A ready step is scripted so that a command slipping past the checks would record its provider
  // and show up at the end.
  script_begin(started("a"));
  auto local = tovi::test::window_of(std::make_shared<FakeWindow>("main", "tovi://localhost/"));
  // Provider names match by exact case: "XAI" and "Google" are refused although "xai" and "google"
  // are accepted elsewhere.
  const std::vector<std::tuple<tovi::framework::Window, std::string, std::string>> cases = {
      {local, "XAI", "rejected: This provider has no desktop model sign-in."},  // before the connection check
      {cloud_page(), "Google", "rejected: This provider has no desktop model sign-in."},
      {cloud_page(), "openai", "rejected: This provider has no desktop model sign-in."},
      {local, "xai", "rejected: " + unverified},
  };
  for (const auto& [window, provider, expected] : cases) {
    auto f = begin(window, provider);
    EXPECT_EQ(wait(f), expected) << provider;
  }
  EXPECT_EQ(generation(), 0u);
  EXPECT_TRUE(providers_.empty());
}

TEST_F(SignInCommandsTest, BeginStoresTheAttemptOpensTheBrowserAndRepliesInOrder) {
  script_begin(started("attempt-1"));
  auto f = begin(cloud_page(), "xai");
  // The reply is compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(wait(f), R"({"attemptId":"attempt-1","url":"https://accounts.xai.example/d","userCode":"AB-12"})");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://accounts.xai.example/d"});
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->attempt_id, "attempt-1");
  EXPECT_FALSE(current()->finishing);
  EXPECT_EQ(generation(), 1u);

  // Google has no user code; a second begin cancels the first attempt.
  script_begin(ProviderStart{"attempt-2", "https://accounts.google.com/o/oauth2/v2/auth?x", std::nullopt});
  // attempt-1 was never finished and is still current, so this begin has it to cancel. The missing
  // code is written as null; the key is not left out.
  auto g = begin(cloud_page(), "google");
  EXPECT_EQ(wait(g), R"({"attemptId":"attempt-2","url":"https://accounts.google.com/o/oauth2/v2/auth?x","userCode":null})");
  EXPECT_EQ(canceled(), std::vector<std::string>{"attempt-1"});
}

TEST_F(SignInCommandsTest, FailedOrAbnormalBeginStoresNothing) {
  script_begin(fail(ErrorCode::failed, "Provider sign-in failed (400): bad"));
  auto f = begin(cloud_page(), "unbiased");
  EXPECT_EQ(wait(f), "rejected: Provider sign-in failed (400): bad");
  script_begin(started("x"));
  begin_step_->throws = true;
  auto g = begin(cloud_page(), "unbiased");
  // A returned error reaches the page word for word, as above, while an exception is replaced by a
  // fixed message and its own text is dropped.
  EXPECT_EQ(wait(g), "rejected: Model sign-in could not start.");
  EXPECT_FALSE(current());
  // A begin moves the generation on even when its step fails: 0 to 1 for the error, 1 to 2 for the
  // exception.
  EXPECT_EQ(generation(), 2u);
}

TEST_F(SignInCommandsTest, WhatLandsDuringTheBeginStepVoidsIt) {
  struct Case {
    std::string name;
    std::function<void()> interfere;
  };
  const std::vector<Case> cases = {
      {"page load", [this] { abandon_model_sign_in(auth_, services()); }},
      {"connection lost", [this] { connection_.verified.store(false); }},
      {"page moved", [] {}},  // the fake's URL is changed below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the "connection lost" case, which would otherwise make the next begin fail at its
    // first check.
    connection_.verified.store(true);
    canceled_.clear();
    // Built here and not with cloud_page(), because the test needs the fake itself to change its
    // URL later.
    auto fake = std::make_shared<FakeWindow>("main", std::string(tovi::build::cloud_app_url) + "/sign");
    script_begin(started("late-" + c.name), /*held=*/true);
    auto f = begin(tovi::test::window_of(fake), "xai");
    // Without this wait the interference could land before the first checks, and the command would
    // be refused there without reaching the step.
    ASSERT_EQ(begin_step_->entered.get_future().wait_for(5s), std::future_status::ready);
    c.interfere();
    if (c.name == "page moved") fake->set_url("tovi://localhost/");
    begin_step_->releaser.set_value();
    EXPECT_EQ(wait(f), "rejected: " + std::string(superseded_message));
    // The provider's id arrives after the interference, so the command itself must cancel it. In
    // the page load case the abandon found no attempt, which is why one cancel is expected and not
    // two.
    EXPECT_EQ(canceled(), std::vector<std::string>{"late-" + c.name});
    EXPECT_FALSE(current());
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(SignInCommandsTest, FinishGivesTheOutcomeOnceAndASecondFinishIsRefusedAtOnce) {
  script_begin(started("a1"));
  auto b = begin(cloud_page(), "unbiased");
  // The first 14 characters are the opening of a successful reply; a refusal would start with
  // "rejected".
  ASSERT_EQ(wait(b).substr(0, 14), R"({"attemptId":")");
  script_finish(ProviderOutcome(ApiKeyOutcome{"unbiased", "key-1"}), /*held=*/true);
  auto first = finish(cloud_page(), "a1");
  ASSERT_EQ(finish_step_->entered.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(current()->finishing);
  auto second = finish(cloud_page(), "a1");
  // Answered while the first finish is still held, so the refusal does not wait for the running
  // step.
  EXPECT_EQ(wait(second), "rejected: " + std::string(superseded_message));
  finish_step_->releaser.set_value();
  EXPECT_EQ(wait(first), R"({"kind":"apiKey","provider":"unbiased","apiKey":"key-1"})");
  EXPECT_FALSE(current());
  // A finish that succeeds clears the attempt without calling the provider's cancel, and the id is
  // then spent.
  EXPECT_TRUE(canceled().empty());
  auto again = finish(cloud_page(), "a1");
  EXPECT_EQ(wait(again), "rejected: " + std::string(superseded_message));
}

TEST_F(SignInCommandsTest, ACancelDuringTheFinishVoidsEvenASuccessfulOutcome) {
  script_begin(started("c1"));
  auto b = begin(cloud_page(), "xai");
  wait(b);
  script_finish(ProviderOutcome(ApiKeyOutcome{"unbiased", "dropped"}), /*held=*/true);
  auto f = finish(cloud_page(), "c1");
  ASSERT_EQ(finish_step_->entered.get_future().wait_for(5s), std::future_status::ready);
  auto other = tovi::test::window_of(std::make_shared<FakeWindow>("business-login", "tovi://localhost/"));
  EXPECT_EQ(text(model_auth_cancel(other, "c1", auth_, services())), "rejected: " + std::string(superseded_message));
  // A cancel with another id from an accepted page counts as success and does nothing, unlike the
  // one from the wrong window above.
  EXPECT_EQ(text(model_auth_cancel(cloud_page(), "other-id", auth_, services())), "null");
  EXPECT_EQ(generation(), 1u);  // neither touched anything
  EXPECT_EQ(text(model_auth_cancel(cloud_page(), "c1", auth_, services())), "null");
  EXPECT_EQ(generation(), 2u);
  finish_step_->releaser.set_value();
  // The step did succeed, but its key must not reach a page whose attempt was canceled meanwhile.
  EXPECT_EQ(wait(f), "rejected: " + std::string(superseded_message));
  EXPECT_EQ(canceled(), (std::vector<std::string>{"c1", "c1"}));  // by the cancel, then by the re-check
}

TEST_F(SignInCommandsTest, AnAbnormalFinishLeavesTheAttemptFinishingUntilCanceled) {
  script_begin(started("j1"));
  auto b = begin(cloud_page(), "xai");
  wait(b);
  // A step needs some result to be built; with `throws` set, this one is never returned.
  script_finish(fail(ErrorCode::failed, "unused"));
  finish_step_->throws = true;
  auto f = finish(cloud_page(), "j1");
  EXPECT_EQ(wait(f), "rejected: Model sign-in could not finish.");
  // After an exception the attempt stays current and marked as finishing, so a retry is refused
  // like a second finish until a cancel clears it.
  ASSERT_TRUE(current());
  EXPECT_TRUE(current()->finishing);
  auto again = finish(cloud_page(), "j1");
  EXPECT_EQ(wait(again), "rejected: " + std::string(superseded_message));
  EXPECT_EQ(text(model_auth_cancel(cloud_page(), "j1", auth_, services())), "null");
  EXPECT_FALSE(current());
}

// The count must move even here, since a begin still inside its step has no stored attempt. This
// is how the page load case above is noticed.
TEST_F(SignInCommandsTest, AbandonMovesTheGenerationOnEvenWithoutAnAttempt) {
  abandon_model_sign_in(auth_, services());
  EXPECT_EQ(generation(), 1u);
  EXPECT_TRUE(canceled().empty());
}

}  // namespace
