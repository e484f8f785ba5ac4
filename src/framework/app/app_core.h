#pragma once

// The shared inside of an application (what App handles point to). Backends and the
// framework's own units use it; the program goes through App.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app/app.h"
#include "framework/app/backend.h"
#include "framework/app/component.h"
#include "framework/app/hooks.h"
#include "framework/app/paths.h"
#include "framework/app/runtime.h"
#include "framework/app/state.h"
#include "framework/bridge/page_call.h"
#include "framework/config/context.h"

namespace tovi::framework::detail {

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(AppContext context, std::unique_ptr<Backend> backend, std::shared_ptr<StateMap> states);
  ~AppCore();

  App handle() { return App(shared_from_this()); }

  const AppContext& context() const { return context_; }
  Backend& backend() const { return *backend_; }
  StateMap& states() const { return *states_; }
  const PathResolver& paths() const { return paths_; }
  Runtime& runtime();

  // The application built last in this process (for the few calls that hold no App:
  // framework/desktop/dialog.h's and opener.h's forms without one); none once it has ended.
  static std::shared_ptr<AppCore> last_built();
  void mark_built();

  // The folder of a window's web-view data when its plan names none (Builder option).
  [[nodiscard]] Result<std::filesystem::path> default_webview_dir() const;
  std::filesystem::path webview_folder = "webview";  // under the app data folder

  CommandHandler command_handler;
  WindowEventHandler window_event_handler;
  SetupHook setup_hook;

  // Components, in the order they were initialised.
  [[nodiscard]] Result<void> initialize_component(std::unique_ptr<Component> component);
  std::vector<Component*> components() const;

  // Window registry (any thread). The registry keeps a window alive until it is destroyed.
  [[nodiscard]] Result<void> reserve_label(const std::string& label);
  void release_label(const std::string& label);
  void register_window(const std::string& label, std::shared_ptr<WindowBackend> window);
  void unregister_window(const std::string& label);
  std::shared_ptr<WindowBackend> find_window(std::string_view label) const;
  std::vector<std::shared_ptr<WindowBackend>> all_windows() const;

  // Lets window observers adjust a plan before the backend creates the window.
  void prepare_window(WindowPlan& plan);
  // Backends report window events here (main thread): observers first, then the
  // window's own listeners, then the application's listener. Returns whether a close request was vetoed.
  bool emit_window_event(const Window& window, WindowEvent& event);

  // The page bridge: every call a page makes arrives here, on the main thread.
  void handle_page_call(std::string command, nlohmann::json args, std::string frame_url, bool top_frame,
                        std::shared_ptr<PageCallSource> source, std::unique_ptr<PageCallResponder> responder);

  void keep_alive(std::shared_ptr<void> object);

  // Exit steps of the components (reverse order), then the runtime. Once.
  void cleanup();

 private:
  AppContext context_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<StateMap> states_;
  PathResolver paths_;

  std::once_flag runtime_once_;
  std::unique_ptr<Runtime> runtime_;

  mutable std::mutex components_mutex_;
  std::vector<std::unique_ptr<Component>> components_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WindowBackend>, std::less<>> windows_;
  std::vector<std::string> reserved_labels_;

  std::mutex keep_alive_mutex_;
  std::vector<std::shared_ptr<void>> kept_alive_;

  std::once_flag cleanup_once_;
};

}  // namespace tovi::framework::detail
