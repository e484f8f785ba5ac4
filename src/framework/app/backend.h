#pragma once

// What a backend provides to the portable framework: the event loop, main-thread
// marshalling, windows with web views, and the application menu. The GTK backend lives
// in framework/gtk/, the in-process one of the unit tests in framework/headless/.

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/desktop/dialog.h"
#include "framework/error.h"

#include "framework/desktop/menu.h"
#include "framework/desktop/single_instance.h"
#include "framework/desktop/tray.h"
#include "framework/window/window.h"
#include "framework/window/window_builder.h"

namespace tovi::framework {

namespace detail {
class AppCore;
}

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once during the build, on the main thread, before any component starts:
  // creates the windowing runtime (and the asset scheme on the GTK backend).
  [[nodiscard]] virtual Result<void> start(detail::AppCore& core) = 0;

  // Runs the loop on the calling thread; on_started runs first, inside the loop.
  // Returns the exit code asked for by quit().
  virtual int run_loop(std::function<void()> on_started) = 0;
  // Any thread. False when the loop is not running (ended or never started).
  virtual bool quit(int code) = 0;

  // Queues fn to the main thread. False when it will never run.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;

  // Main thread only.
  [[nodiscard]] virtual Result<std::shared_ptr<WindowBackend>> create_window(WindowPlan plan) = 0;
  [[nodiscard]] virtual Result<void> set_app_menu(const Menu& menu) = 0;
  // The icon stays until the application ends.
  [[nodiscard]] virtual Result<void> add_tray_icon(TrayIconOptions options) = 0;

  // --- the desktop's services (framework/desktop/opener.h, dialog.h, single_instance.h) ---
  // Main thread. Starts the handler and does not wait for it.
  [[nodiscard]] virtual Result<void> open_uri(std::string_view uri) = 0;
  // Any thread; the answer arrives on the main thread.
  virtual void show_message_dialog(MessageDialogOptions options, DialogAnswer on_answer) = 0;
  // During the build, on the main thread. The guard holds for as long as the result lives.
  [[nodiscard]] virtual Result<std::unique_ptr<InstanceGuard>> acquire_single_instance(
      const std::filesystem::path& folder, std::string_view identifier, std::vector<std::string> args,
      std::string cwd, SecondInstanceCallback on_second_instance) = 0;
};

}  // namespace tovi::framework
