#pragma once

// The setup step: the start log line, shell updates, the run's profile, the main window
// with its data folder, scripts and hooks, the application menu and the tray icon.

#include <string>

#include "framework/app/app.h"

namespace tovi::cloud_client {

inline constexpr std::string_view missing_window_message = "Missing cloud window";
inline constexpr std::string_view invalid_connection_state_message = "Invalid connection state";
inline constexpr std::string_view tray_icon_id = "vuvavoz-cloud";
inline constexpr std::string_view tray_tooltip = "Tovi Bot";

framework::Result<void> setup_app(framework::App& app);

}  // namespace tovi::cloud_client
