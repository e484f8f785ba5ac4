#pragma once

// The application handle: copyable, cheap, usable from any thread. It reaches the
// managed states, the windows, the built-in context, the components and the runtime,
// and ends the application.

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "framework/app/component.h"
#include "framework/app/hooks.h"
#include "framework/app/state.h"
#include "framework/desktop/menu.h"
#include "framework/desktop/tray.h"
#include "framework/error.h"
#include "framework/window/window.h"

namespace tovi::framework {

struct AppContext;  // framework/config/context.h: the built-in application context
struct AppConfig;   // framework/config/context.h
class Runtime;      // framework/app/runtime.h: the asio worker pool + blocking pool
class Backend;      // framework/app/backend.h

namespace detail {
class AppCore;
}

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // --- managed states -------------------------------------------------------------
  // False when a T is registered already (nothing is built then).
  template <typename T, typename... Args>
  bool manage(Args&&... args) const {
    return states().template emplace<T>(std::forward<Args>(args)...);
  }
  template <typename T>
  T* try_state() const {
    return states().template get<T>();
  }
  // The registered T; a missing state is a programming error (std::logic_error).
  template <typename T>
  T& state() const {
    if (T* s = try_state<T>()) return *s;
    throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
  }

  // --- built-in context -----------------------------------------------------------
  const AppContext& context() const;
  const AppConfig& config() const;

  // --- windows --------------------------------------------------------------------
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // --- components -----------------------------------------------------------------
  // Registers and initialises a component after the build (main thread).
  [[nodiscard]] Result<void> add_component(std::unique_ptr<Component> component) const;
  template <typename C>
  C* component() const {
    for (Component* c : component_list())
      if (auto* typed = dynamic_cast<C*>(c)) return typed;
    return nullptr;
  }

  // --- folders (the path resolver) ------------------------------------------------
  [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;
  [[nodiscard]] Result<std::filesystem::path> app_log_dir() const;

  // --- runtime --------------------------------------------------------------------
  Runtime& runtime() const;

  // --- menus ----------------------------------------------------------------------
  [[nodiscard]] Result<void> set_menu(Menu menu) const;
  // Main thread. The icon stays registered until the application ends.
  [[nodiscard]] Result<void> add_tray_icon(TrayIconOptions options) const;

  // --- threads --------------------------------------------------------------------
  bool is_main_thread() const;
  // Runs fn on the event-loop thread (at once when called there). False when the loop
  // has ended and fn will never run.
  bool run_on_main_thread(std::function<void()> fn) const;

  // Keeps an object alive as long as the application (a tray icon after its handle is
  // dropped, say).
  void keep_alive(std::shared_ptr<void> object) const;

  // --- ending ---------------------------------------------------------------------
  // Asks the event loop to end with this code; queued, never runs the exit at once.
  // When the loop cannot take the request the clean-up runs and the process ends at once.
  void exit(int code) const;
  // The exit clean-up: every component's exit step (reverse order), then the runtime.
  // Idempotent. Used before ending the process outside the loop (an installer hand-over).
  void cleanup_before_exit() const;
  // Runs the clean-up and ends the process with `code` at once.
  [[noreturn]] void exit_now(int code) const;

  // The event loop on the calling (main) thread: creates the windows marked for
  // creation, calls the setup hook, dispatches events. Never returns: when the loop ends
  // the clean-up runs and the process ends with the requested code. A failing setup hook
  // writes "Failed to setup app: error encountered during setup hook: <error>" to
  // standard error and ends the process with code 101.
  [[noreturn]] void run(RunEventHandler on_event = {}) const;

  detail::AppCore& core() const { return *core_; }
  Backend& backend() const;

 private:
  StateMap& states() const;
  std::vector<Component*> component_list() const;

  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace tovi::framework
