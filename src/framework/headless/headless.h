#pragma once

// An in-process backend for unit tests: windows are records of what was asked of them,
// pages are scripted callers of the bridge, and the event loop is a queue that the
// thread which built the application drains.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app/backend.h"
#include "framework/bridge/document.h"
#include "framework/bridge/page_life.h"

namespace tovi::framework::detail {
class AppCore;
}

namespace tovi::framework::headless {

// What a page call came back with.
struct Reply {
  bool ok = false;
  std::string json_text;
  nlohmann::json value() const { return nlohmann::json::parse(json_text); }
};

class HeadlessWindowBackend final : public WindowBackend, public DocumentHost {
 public:
  HeadlessWindowBackend(std::weak_ptr<detail::AppCore> core, class HeadlessBackend& backend, WindowPlan plan);

  Result<url::Url> current_url() const override;
  Result<void> navigate(const url::Url& target) override;
  Result<void> clear_browsing_data() override;
  Result<std::vector<Cookie>> cookies_for(const url::Url& target) override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> close() override;
  Result<void> set_title(const std::string& title) override;
  Result<void> start_dragging() override;
  Result<void> toggle_maximize() override;

  const WindowPlan& plan() const { return plan_; }

  // The record, guarded; tests read it through snapshot().
  struct Record {
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool maximized = false;
    bool destroyed = false;
    std::string title;  // the plan's, then each set_title
    std::vector<std::string> calls;        // "show", "hide", "unminimize", "focus", "close", "drag", ...
    std::vector<std::string> navigations;  // hrefs asked for, in order
    int browsing_data_cleared = 0;
    std::vector<std::pair<std::uint32_t, std::string>> channel_messages;  // to the current document
  };
  Record snapshot() const;

  // Scripted page behaviour.
  void set_cookies(std::vector<Cookie> cookies);
  void set_minimized(bool minimized);
  // Commits a page as if the web view had loaded it (with page-load started/finished
  // hook calls), without asking the navigation hook. Main thread.
  void load_page(const url::Url& page);
  // Asks the navigation hook as a top-level navigation would; commits when allowed.
  bool try_navigate(const url::Url& target);
  // Asks the new-window hook as window.open would.
  void request_new_window(const url::Url& target);
  // The user (or the window manager) asks the window to close. Main thread.
  void request_close();
  void user_resize(double width, double height);

  // A call from the page: the calling frame's URL and whether it is the top frame are
  // what the bridge's own script world would stamp. The reply arrives once the main
  // thread has handled the call (and, for tasks, once they end).
  std::future<Reply> call(std::string command, nlohmann::json args, std::optional<std::string> frame_url = std::nullopt,
                          bool top_frame = true);

  // The token of the document currently shown (channels are tied to it).
  std::string document_token() const;

  std::optional<Window> live_window() override;
  Result<void> send_to_document(const std::string& token, std::uint32_t id, std::string json_text) override;
  std::shared_ptr<PageLife> current_page() override;

 private:
  std::shared_ptr<HeadlessWindowBackend> shared_self();
  void commit(const url::Url& page);

  // The steps of the shared destruction that are the record's own.
  void mark_gone_impl() override;
  void end_page_impl() override;

  HeadlessBackend& backend_;
  WindowPlan plan_;
  mutable std::mutex mutex_;
  Record record_;
  std::optional<url::Url> committed_;
  std::vector<Cookie> cookies_;
  std::uint64_t document_ = 0;
  std::shared_ptr<PageLife> page_ = std::make_shared<PageLife>();  // the current document's
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend() = default;

  Result<void> start(detail::AppCore& core) override;
  int run_loop(std::function<void()> on_started) override;
  bool quit(int code) override;
  bool post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  Result<std::shared_ptr<WindowBackend>> create_window(WindowPlan plan) override;
  Result<void> set_app_menu(const Menu& menu) override;
  Result<void> add_tray_icon(TrayIconOptions options) override;
  // The desktop's services, recorded: opened URIs, dialogs (answered as scripted, from the
  // main queue), the single-instance guard (with the role scripted).
  Result<void> open_uri(std::string_view uri) override;
  void show_message_dialog(MessageDialogOptions options, DialogAnswer on_answer) override;
  Result<std::unique_ptr<InstanceGuard>> acquire_single_instance(
      const std::filesystem::path& folder, std::string_view identifier, std::vector<std::string> args,
      std::string cwd, SecondInstanceCallback on_second_instance) override;

  // Runs queued work on the calling (main) thread until the queue is empty.
  void drain();
  // Drains until pred() holds or the time is up; true when it held.
  bool drain_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Ends the loop for good: later posts fail, as after the real loop has stopped.
  void end_loop();

  std::shared_ptr<HeadlessWindowBackend> window(std::string_view label) const;
  std::optional<Menu> menu() const;
  std::vector<TrayIconOptions> tray_icons() const;
  std::optional<int> quit_code() const;

  std::vector<std::string> opened_uris() const;
  // Every later open_uri fails with this text (none: they succeed).
  void fail_opening(std::optional<std::string> error);
  std::vector<MessageDialogOptions> dialogs() const;
  // The answer every later dialog gets; by default false, as when it is closed.
  void answer_dialogs(bool accepted);
  // The role the next guard gets (primary by default).
  void set_instance_role(InstanceRole role);
  // A later launch hands its command line over: queued to the main thread for the
  // primary guard's callback. False when no primary guard is held.
  bool hand_over(std::vector<std::string> args, std::string cwd);

 private:
  std::weak_ptr<detail::AppCore> core_;
  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
  bool running_ = false;
  std::optional<int> quit_code_;
  std::optional<Menu> menu_;
  std::vector<TrayIconOptions> trays_;
  std::vector<std::string> opened_;
  std::optional<std::string> open_error_;
  std::vector<MessageDialogOptions> dialogs_;
  bool dialog_answer_ = false;
  InstanceRole instance_role_ = InstanceRole::primary;
  std::shared_ptr<SecondInstanceCallback> second_instance_;  // the primary guard's; reset with it
};

}  // namespace tovi::framework::headless
