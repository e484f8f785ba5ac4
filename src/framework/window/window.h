#pragma once

// A window of the application: a copyable handle that may be used from any thread.
// Operations that need the event loop marshal onto it; those that wait for its answer
// (cookies, clearing data) fail at once on the event-loop thread and fail rather than
// hang when the loop has stopped or the web view is gone.

#include <tl/expected.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.h"
#include "framework/window/cookie.h"
#include "framework/window/window_events.h"
#include "url/url.h"

namespace tovi::framework {

class App;

namespace detail {
class AppCore;
}

// What a backend (GTK, or the headless one of the unit tests) implements per window. What
// every window does alike is written here once: its label and application, handing its
// events to the application, and the order of its end (destroy()); a backend adds only its
// own steps, through the *_impl hooks.
class WindowBackend : public std::enable_shared_from_this<WindowBackend> {
 public:
  WindowBackend(const WindowBackend&) = delete;
  WindowBackend& operator=(const WindowBackend&) = delete;
  virtual ~WindowBackend() = default;

  const std::string& label() const { return label_; }
  // Throws std::logic_error once the application has ended.
  App app() const;
  // Any thread: true from the start of the window's destruction on.
  bool gone() const { return gone_.load(); }

  // The committed URL of the web view, cached so any thread can read it.
  [[nodiscard]] virtual Result<url::Url> current_url() const = 0;
  [[nodiscard]] virtual Result<void> navigate(const url::Url& target) = 0;
  [[nodiscard]] virtual Result<void> clear_browsing_data() = 0;
  [[nodiscard]] virtual Result<std::vector<Cookie>> cookies_for(const url::Url& target) = 0;
  [[nodiscard]] virtual Result<void> show() = 0;
  [[nodiscard]] virtual Result<void> hide() = 0;
  [[nodiscard]] virtual Result<void> unminimize() = 0;
  [[nodiscard]] virtual Result<void> set_focus() = 0;
  [[nodiscard]] virtual Result<void> close() = 0;
  [[nodiscard]] virtual Result<void> set_title(const std::string& /*title*/) {
    return fail(ErrorCode::failed, "not supported");
  }

  // The window commands of the drag-region page script; main thread.
  [[nodiscard]] virtual Result<void> start_dragging() { return fail(ErrorCode::failed, "not supported"); }
  [[nodiscard]] virtual Result<void> toggle_maximize() { return fail(ErrorCode::failed, "not supported"); }

  // This window's own event listeners; the framework delivers to them (main thread).
  WindowEvents& events() { return events_; }

 protected:
  WindowBackend(std::string label, std::weak_ptr<detail::AppCore> core);

  const std::weak_ptr<detail::AppCore>& core() const { return core_; }
  const std::atomic<bool>& gone_flag() const { return gone_; }

  // Main thread. Hands an event of this window to the application.
  void emit(WindowEvent& event);
  // Main thread, as the native window goes away; once. The window is marked gone, so that
  // no operation reaches it any more, the page it shows ends, `destroyed` is emitted, the
  // window leaves the registry, and last the backend lets go of what it holds of the
  // native window, still within the destruction.
  void destroy();

  // The backend's own records that other threads read learn that the window is gone.
  virtual void mark_gone_impl() {}
  // Ends the life of the document shown now.
  virtual void end_page_impl() = 0;
  // Lets go of what the backend holds of the native window.
  virtual void release_impl() {}

 private:
  const std::string label_;
  const std::weak_ptr<detail::AppCore> core_;
  std::atomic<bool> gone_{false};
  WindowEvents events_;
};

class Window {
 public:
  explicit Window(std::shared_ptr<WindowBackend> backend) : backend_(std::move(backend)) {}

  const std::string& label() const { return backend_->label(); }
  [[nodiscard]] Result<url::Url> current_url() const { return backend_->current_url(); }
  [[nodiscard]] Result<void> navigate(const url::Url& target) const { return backend_->navigate(target); }
  [[nodiscard]] Result<void> clear_browsing_data() const { return backend_->clear_browsing_data(); }
  [[nodiscard]] Result<std::vector<Cookie>> cookies_for(const url::Url& target) const {
    return backend_->cookies_for(target);
  }
  [[nodiscard]] Result<void> show() const { return backend_->show(); }
  [[nodiscard]] Result<void> hide() const { return backend_->hide(); }
  [[nodiscard]] Result<void> unminimize() const { return backend_->unminimize(); }
  [[nodiscard]] Result<void> set_focus() const { return backend_->set_focus(); }
  [[nodiscard]] Result<void> close() const { return backend_->close(); }
  [[nodiscard]] Result<void> set_title(const std::string& title) const { return backend_->set_title(title); }
  App app() const;
  [[nodiscard]] Result<void> start_dragging() const { return backend_->start_dragging(); }
  [[nodiscard]] Result<void> toggle_maximize() const { return backend_->toggle_maximize(); }

  // Listens to one kind of this window's events (main thread; see window_events.h).
  // Fails once the window is destroyed.
  [[nodiscard]] Result<ListenerId> on(WindowEventKind kind, WindowListener listener) const {
    return backend_->events().on(kind, std::move(listener));
  }
  bool off(ListenerId id) const { return backend_->events().off(id); }

  WindowBackend& backend() const { return *backend_; }

 private:
  std::shared_ptr<WindowBackend> backend_;
};

}  // namespace tovi::framework
