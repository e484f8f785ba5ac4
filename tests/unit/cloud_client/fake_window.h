/*
 * Answers window calls from values the test has set and records the calls that matter to it.
 * Setters choose the next answers, the overrides give them, and the getters hand back copies of
 * the records. One mutex guards all of this state, so a test may read it while another thread
 * calls the window.
 */
#pragma once

// A window backend of records for the shell's unit tests: a label, a current URL that
// the test sets (or makes unreadable), and what the code under test asked of it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app/app.h"
#include "framework/error.h"
#include "framework/window/window.h"
#include "url/url.h"

namespace tovi::test {

class FakeWindow : public framework::WindowBackend {
 public:
  explicit FakeWindow(std::string label, std::optional<std::string> url = std::nullopt)
      : WindowBackend(std::move(label), {}) {
    // Without a URL the window starts in the same state that make_url_unreadable() produces, and
    // current_url() fails.
    if (url) set_url(*url);
  }

  // --- what the test arranges ---
  void set_url(const std::string& text) {
    std::lock_guard lock(mutex_);
    url_ = url::Url::parse(text);
  }
  void make_url_unreadable() {
    std::lock_guard lock(mutex_);
    url_.reset();
  }
  // An empty list and no list differ: the first is a successful answer without cookies, while
  // std::nullopt makes cookies_for() fail.
  void set_cookies(std::optional<std::vector<framework::Cookie>> cookies) {
    std::lock_guard lock(mutex_);
    cookies_ = std::move(cookies);
  }
  void fail_navigation() {
    std::lock_guard lock(mutex_);
    navigation_fails_ = true;
  }

  // --- what the code under test did ---
  std::vector<std::string> navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
  }
  int clears() const {
    std::lock_guard lock(mutex_);
    return clears_;
  }
  int cookie_queries() const {
    std::lock_guard lock(mutex_);
    return cookie_queries_;
  }

  // --- WindowBackend ---
  framework::Result<url::Url> current_url() const override {
    std::lock_guard lock(mutex_);
    if (!url_) return framework::fail(framework::ErrorCode::failed, "no URL");
    return *url_;
  }
  framework::Result<void> navigate(const url::Url& target) override {
    std::lock_guard lock(mutex_);
    // The target is recorded before the failure check, so a refused navigation still shows in
    // navigations(). The current URL stays as it was even on success; a test that needs the window
    // to arrive must call set_url().
    navigations_.push_back(target.href());
    if (navigation_fails_) return framework::fail(framework::ErrorCode::failed, "navigation failed");
    return {};
  }
  framework::Result<void> clear_browsing_data() override {
    std::lock_guard lock(mutex_);
    ++clears_;
    return {};
  }
  // The URL is ignored, so the same list answers for every address.
  framework::Result<std::vector<framework::Cookie>> cookies_for(const url::Url&) override {
    std::lock_guard lock(mutex_);
    // Counted before the check, so failed queries are included.
    ++cookie_queries_;
    if (!cookies_) return framework::fail(framework::ErrorCode::failed, "the web view is gone");
    return *cookies_;
  }
  framework::Result<void> show() override { return {}; }
  framework::Result<void> hide() override { return {}; }
  framework::Result<void> unminimize() override { return {}; }
  framework::Result<void> set_focus() override { return {}; }
  framework::Result<void> close() override { return {}; }

 protected:
  void end_page_impl() override {}

 private:
  mutable std::mutex mutex_;
  std::optional<url::Url> url_;
  // Starts as a present but empty list, so queries succeed until a test passes std::nullopt.
  std::optional<std::vector<framework::Cookie>> cookies_ = std::vector<framework::Cookie>{};
  bool navigation_fails_ = false;
  std::vector<std::string> navigations_;
  int clears_ = 0;
  int cookie_queries_ = 0;
};

// The caller keeps its own shared pointer to read the records after the code under test has used
// the window.
inline framework::Window window_of(const std::shared_ptr<FakeWindow>& fake) { return framework::Window(fake); }

}  // namespace tovi::test
