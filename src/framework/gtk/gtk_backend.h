#pragma once

// The GTK main loop as the framework's event loop, main-thread marshalling, and the
// windows' shared pieces (web contexts, application menu).

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "framework/app/backend.h"
#include "framework/gtk/tray_icon.h"
#include "framework/gtk/web_contexts.h"

namespace tovi::framework::gtk {

class GtkWindowBackend;
class PostedJobs;

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Result<void> start(detail::AppCore& core) override;
  int run_loop(std::function<void()> on_started) override;
  bool quit(int code) override;
  bool post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  Result<std::shared_ptr<WindowBackend>> create_window(WindowPlan plan) override;
  Result<void> set_app_menu(const Menu& menu) override;
  Result<void> add_tray_icon(TrayIconOptions options) override;
  Result<void> open_uri(std::string_view uri) override;
  void show_message_dialog(MessageDialogOptions options, DialogAnswer on_answer) override;
  Result<std::unique_ptr<InstanceGuard>> acquire_single_instance(
      const std::filesystem::path& folder, std::string_view identifier, std::vector<std::string> args,
      std::string cwd, SecondInstanceCallback on_second_instance) override;

  std::weak_ptr<detail::AppCore> core() const { return core_; }
  // The thread that runs the loop (set by start()).
  std::thread::id main_thread() const { return main_thread_; }
  // True once the loop has ended: nothing queued to it will run any more.
  bool loop_ended() const { return ended_.load(); }
  const std::atomic<bool>& loop_ended_flag() const { return ended_; }
  const std::optional<Menu>& app_menu() const { return menu_; }

 private:
  std::weak_ptr<detail::AppCore> core_;
  std::thread::id main_thread_;
  std::unique_ptr<WebContexts> contexts_;
  std::optional<Menu> menu_;
  std::vector<TrayIcon> tray_icons_;
  std::atomic<bool> running_{false};
  // Never goes back to false: a backend runs its loop once.
  std::atomic<bool> ended_{false};
  std::atomic<int> exit_code_{0};
  // Queued idle sources share it, so one destroyed after the backend still finds its job store.
  std::shared_ptr<PostedJobs> posted_;
};

}  // namespace tovi::framework::gtk
