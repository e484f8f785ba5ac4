#pragma once

// Assembles an application: components (initialised in the order added), managed
// states, the command handler, the window-event listener and the setup hook; then
// build() with a backend (GTK, or the headless one of the tests) and the context.

#include <tl/expected.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "framework/app/app.h"
#include "framework/app/component.h"
#include "framework/app/hooks.h"
#include "framework/app/state.h"
#include "framework/bridge/commands.h"

namespace tovi::framework {

class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Builder& component(std::unique_ptr<Component> component);

  // Registers a state of a type not registered before; a second T makes build() fail.
  template <typename T, typename... Args>
  Builder& manage(Args&&... args) {
    if (!states_->template emplace<T>(std::forward<Args>(args)...))
      errors_.push_back(std::string("state registered twice: ") + typeid(T).name());
    return *this;
  }

  Builder& invoke_handler(CommandHandler handler);
  // Routes page commands through the registry (replaces any invoke handler); a name
  // registered twice makes build() fail.
  Builder& commands(CommandRegistry registry);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);
  // Where the web views keep their data when a window's plan names no folder: a path
  // under the app data folder (or an absolute one). Default: "webview".
  Builder& webview_data_folder(std::filesystem::path folder);

  // Creates the backend's runtime on the calling (main) thread, registers the built-in
  // components, then initialises the added ones in order. Any failure is an error.
  // A component may end the process during its initialisation (the single-instance
  // guard of a second launch does, with code 0).
  [[nodiscard]] Result<App> build(std::unique_ptr<Backend> backend, AppContext context) &&;

 private:
  std::shared_ptr<StateMap> states_;
  std::vector<std::unique_ptr<Component>> components_;
  std::vector<std::string> errors_;
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
  SetupHook setup_hook_;
  std::filesystem::path webview_folder_ = "webview";
};

}  // namespace tovi::framework
