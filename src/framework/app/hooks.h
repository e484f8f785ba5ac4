#pragma once

// The callbacks an application installs on the framework. All of them run on the
// event-loop (main) thread unless a comment says otherwise.

#include <functional>
#include <optional>
#include <string>

#include "framework/error.h"
#include "url/url.h"

namespace tovi::framework {

class App;
class PageCall;
class Window;

// --- page loads --------------------------------------------------------------------
enum class PageLoadKind {
  started,   // the content of a new top-level document begins to load (committed)
  finished,  // the navigation ended, successfully or not
  failed,    // a top-level load failed on the network (not cancelled, not refused); the URL
             // is the one that failed, and `finished` follows. A hook that navigates the
             // window here replaces the error page.
};

// Given the window, the web view's current URL at the moment of the event and the kind.
// Events whose URL cannot be read or parsed are not delivered.
using PageLoadHook = std::function<void(const Window&, const url::Url&, PageLoadKind)>;

// --- navigation ----------------------------------------------------------------------
// Asked before every top-level navigation of the window's web view (never for frames):
// true lets it proceed, false cancels it.
using NavigationHook = std::function<bool(const url::Url&)>;

// --- new windows ---------------------------------------------------------------------
// What a page asked for with window.open or a target=_blank link (WebKit's window
// properties; nothing set when the page gave nothing).
struct NewWindowFeatures {
  std::optional<int> width;
  std::optional<int> height;
  std::optional<int> x;
  std::optional<int> y;
};

// The framework never opens windows on a page's behalf: a new-window request is always
// refused once the hook has seen it. The hook is reached once per request.
enum class NewWindowResponse { deny };
using NewWindowHook = std::function<NewWindowResponse(const url::Url&, const NewWindowFeatures&)>;

// --- window events -------------------------------------------------------------------
enum class WindowEventKind {
  close_requested,
  destroyed,
  focused,
  unfocused,
  resized,
  moved,
};

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind, double width = 0, double height = 0)
      : kind_(kind), width_(width), height_(height) {}
  WindowEventKind kind() const { return kind_; }
  // The new inner size in logical pixels, for `resized`.
  double width() const { return width_; }
  double height() const { return height_; }
  bool is_close_request() const { return kind_ == WindowEventKind::close_requested; }
  // Only meaningful for a close request: the window and its web view stay alive.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  double width_ = 0;
  double height_ = 0;
  bool close_prevented_ = false;
};

// One listener for every event of every application window.
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;

// --- commands ------------------------------------------------------------------------
// Called on the main thread for each page command that passed the ACL check. Returns
// true when it took the call over (it may move the PageCall out and answer later, from any
// thread); false when it does not know the command, which the bridge then rejects as not
// found.
using CommandHandler = std::function<bool(App&, PageCall&)>;

// --- setup -------------------------------------------------------------------------
// Called once on the main thread when the event loop has started, before any other event.
using SetupHook = std::function<Result<void>(App&)>;

// --- run events ----------------------------------------------------------------------
enum class RunEventKind { ready, exit_requested, exit };
struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;  // for exit_requested / exit
};
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

}  // namespace tovi::framework
