#pragma once

// The process-wide log, as the rest of the program calls it. Records of any target
// may be sent from any thread; the installed logger keeps only the program's own
// targets at Info and above, and before it is installed records are dropped.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace tovi::logging {

enum class Level { error, warn, info, debug, trace };

namespace target {
inline constexpr std::string_view cloud_client = "vuvavoz::cloud_client";
inline constexpr std::string_view cloud_model = "vuvavoz::cloud_model";
inline constexpr std::string_view business_login = "quenlix_desktop_lib::business_login";
}  // namespace target

void log(std::string_view target, Level level, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(target, Level::error, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(target, Level::warn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(target, Level::info, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tovi::logging
