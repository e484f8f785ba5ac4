#pragma once

// The names the shell's rules share: the main window's label and the origin of the local
// connection page (the framework's asset scheme: scheme "tovi", host "localhost").

#include <string_view>

namespace tovi::cloud_client {

inline constexpr std::string_view main_window_label = "main";

inline constexpr std::string_view local_page_scheme = "tovi";
inline constexpr std::string_view local_page_host = "localhost";
// The root of that origin.
inline constexpr std::string_view local_page_root = "tovi://localhost/";

}  // namespace tovi::cloud_client
