/*
 * Looks the main window up by label on every call instead of keeping a handle, so when it is
 * absent the tray's open item and a second launch do nothing.
 */
#include "cloud_client/window_handlers.h"

namespace tovi::cloud_client {

void on_main_window_event(const framework::Window& window, framework::WindowEvent& event) {
  if (window.label() != main_window_label) return;
  if (!event.is_close_request()) return;
  // The veto stands even when hiding fails.
  event.prevent_close();
  (void)window.hide();
}

void on_tray_menu_event(const framework::App& app, std::string_view item_id) {
  if (item_id == tray_open_id) {
    auto main = app.get_window(main_window_label);
    if (!main) return;
    (void)main->show();
    (void)main->set_focus();
  } else if (item_id == tray_quit_id) {
    // A close request on the main window is vetoed above, so this is the exit path here.
    app.exit(0);
  }
}

void on_second_instance(const framework::App& app, std::vector<std::string>, std::string) {
  auto main = app.get_window(main_window_label);
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

}  // namespace tovi::cloud_client
