#pragma once

// The main window stays for the whole run: closing it only hides it, the tray brings it
// back or quits, and a second launch shows, restores and focuses it.

#include <string>
#include <string_view>
#include <vector>

#include "cloud_client/main_window.h"
#include "framework/app/app.h"
#include "framework/app/hooks.h"
#include "framework/window/window.h"

namespace tovi::cloud_client {

inline constexpr std::string_view tray_open_id = "open";
inline constexpr std::string_view tray_quit_id = "quit-cloud";

// The window-event listener of every window: vetoes the close of "main" and hides it.
void on_main_window_event(const framework::Window& window, framework::WindowEvent& event);

// The tray menu: "open" shows and focuses "main", "quit-cloud" exits with code 0.
void on_tray_menu_event(const framework::App& app, std::string_view item_id);

// A later launch: its arguments and folder are received and not used.
void on_second_instance(const framework::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace tovi::cloud_client
