#pragma once

// A window of the application: a copyable handle that may be used from any thread.
// Operations that need the event loop marshal onto it; those that wait for its answer
// (cookies, clearing data) fail at once on the event-loop thread and fail rather than
// hang when the loop has stopped or the web view is gone.

#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cookie.h"
#include "framework/error.h"
#include "framework/window_events.h"
#include "url/url.h"

namespace tovi::framework {

class App;

// What a backend (GTK, or the headless one of the unit tests) implements per window.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  virtual const std::string& label() const = 0;
  // The committed URL of the web view, cached so any thread can read it.
  virtual tl::expected<url::Url, std::string> current_url() const = 0;
  virtual tl::expected<void, std::string> navigate(const url::Url& target) = 0;
  virtual tl::expected<void, std::string> clear_browsing_data() = 0;
  virtual tl::expected<std::vector<Cookie>, std::string> cookies_for(const url::Url& target) = 0;
  virtual tl::expected<void, std::string> show() = 0;
  virtual tl::expected<void, std::string> hide() = 0;
  virtual tl::expected<void, std::string> unminimize() = 0;
  virtual tl::expected<void, std::string> set_focus() = 0;
  virtual tl::expected<void, std::string> close() = 0;
  virtual tl::expected<void, std::string> set_title(const std::string& /*title*/) {
    return tl::unexpected(std::string("not supported"));
  }
  virtual App app() const = 0;

  // The window commands of the drag-region page script; main thread.
  virtual tl::expected<void, std::string> start_dragging() { return tl::unexpected(std::string("not supported")); }
  virtual tl::expected<void, std::string> toggle_maximize() { return tl::unexpected(std::string("not supported")); }

  // This window's own event listeners; the framework delivers to them (main thread).
  WindowEvents& events() { return events_; }

 private:
  WindowEvents events_;
};

class Window {
 public:
  explicit Window(std::shared_ptr<WindowBackend> backend) : backend_(std::move(backend)) {}

  const std::string& label() const { return backend_->label(); }
  tl::expected<url::Url, std::string> current_url() const { return backend_->current_url(); }
  tl::expected<void, std::string> navigate(const url::Url& target) const { return backend_->navigate(target); }
  tl::expected<void, std::string> clear_browsing_data() const { return backend_->clear_browsing_data(); }
  tl::expected<std::vector<Cookie>, std::string> cookies_for(const url::Url& target) const {
    return backend_->cookies_for(target);
  }
  tl::expected<void, std::string> show() const { return backend_->show(); }
  tl::expected<void, std::string> hide() const { return backend_->hide(); }
  tl::expected<void, std::string> unminimize() const { return backend_->unminimize(); }
  tl::expected<void, std::string> set_focus() const { return backend_->set_focus(); }
  tl::expected<void, std::string> close() const { return backend_->close(); }
  tl::expected<void, std::string> set_title(const std::string& title) const { return backend_->set_title(title); }
  App app() const;
  tl::expected<void, std::string> start_dragging() const { return backend_->start_dragging(); }
  tl::expected<void, std::string> toggle_maximize() const { return backend_->toggle_maximize(); }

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
