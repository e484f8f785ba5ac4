#pragma once

// A component (what other frameworks call a plugin): initialised during the build in the
// order it was added, told about the exit clean-up in reverse order.

#include <tl/expected.hpp>

#include <string>
#include <string_view>

#include "framework/error.h"

namespace tovi::framework {

class App;
class Window;
class WindowEvent;
struct WindowPlan;

class Component {
 public:
  virtual ~Component() = default;
  virtual std::string_view name() const = 0;
  // An error fails the build (or the late registration through App::add_component).
  [[nodiscard]] virtual Result<void> initialize(App& app) = 0;
  // Part of the exit clean-up; runs on the thread that ends the process.
  virtual void on_exit(App& /*app*/) {}
};

// A component that also follows the windows (the window-state store does): it may adjust
// a window's plan before the window is created, and sees every window event before the
// application's listener does. Main thread.
class WindowObserver {
 public:
  virtual ~WindowObserver() = default;
  virtual void prepare_window(WindowPlan& /*plan*/) {}
  virtual void window_event(const Window& /*window*/, const WindowEvent& /*event*/) {}
};

}  // namespace tovi::framework
