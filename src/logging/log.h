#pragma once

// The process-wide log, as the rest of the program calls it. Records of any target may
// be sent from any thread; the installed logger keeps only the program's own three
// targets at Info and above, and before it is installed records are dropped.
//
// Each kept record becomes one line, "<UTC time> <LEVEL padded to 5> <message>", with
// the message redacted (credentials, tokens, e-mail addresses) and the home folder shown
// as "~". The line goes to "quenlix-desktop.log" in the log folder, rotated at 5 MiB
// with at most 4 older files, and a copy goes to standard error. Lines of different
// threads never interleave.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.h"

namespace tovi::logging {

enum class Level { error, warn, info, debug, trace };

namespace target {
inline constexpr std::string_view cloud_client = "vuvavoz::cloud_client";
inline constexpr std::string_view cloud_model = "vuvavoz::cloud_model";
inline constexpr std::string_view business_login = "quenlix_desktop_lib::business_login";
}  // namespace target

// True when a record of this target and level would be written: a logger is installed,
// the target is byte-equal to one of the three above, and the level is Error, Warn or
// Info. Costs a flag load and the target comparison.
bool enabled(std::string_view target, Level level) noexcept;

// Writes one record if `enabled`. Never throws; a record that cannot be written to the
// file still reaches standard error.
void log(std::string_view target, Level level, std::string_view message) noexcept;

// The helpers format only records that will be written.
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::error)) log(target, Level::error, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::warn)) log(target, Level::warn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::info)) log(target, Level::info, fmt::format(f, std::forward<Args>(args)...));
}

// ---- Installation ------------------------------------------------------------------

inline constexpr std::string_view file_base_name = "quenlix-desktop";  // ".log" is added
inline constexpr std::size_t default_max_file_size = 5'242'880;
inline constexpr std::size_t default_rotated_files = 4;

struct Options {
  // The log folder, created if missing. Empty when it cannot be resolved: the logger
  // then writes to standard error only.
  std::filesystem::path folder;
  std::size_t max_file_size = default_max_file_size;
  std::size_t rotated_files = default_rotated_files;  // 0 counts as 1
  // For tests: the clock (default: the system clock) and where the standard-error copy
  // goes (default: file descriptor 2). The sink receives each line with its "\n".
  std::function<std::chrono::system_clock::time_point()> clock;
  std::function<void(std::string_view)> stderr_sink;
};

// Installs (or replaces) the process-wide logger. The profile path mask is computed here,
// once, from HOME.
//
// The logger is installed in every case. An error means only that the log file could not
// be set up (folder or file not creatable): the logger then writes to standard error
// alone, and has already written one WARN line there saying why. Start-up must not fail
// on it. Later write or rotation failures of the file are reported the same way, once
// per run of failures, and never stop the standard-error copy.
//
// The framework's log component (`cloud_log_plugin`) calls this once while the
// application is built, before the setup step:
//
//   logging::Options options;
//   options.folder = *log_folder;     // the path resolver's log folder (its failure fails the
//                                     // build): ${XDG_STATE_HOME:-$HOME/.local/state}/<identifier>/logs
//   (void)logging::install(options);  // any reason is already on standard error
error::Result<void> install(const Options& options);

// Removes the installed logger; later records are dropped. For tests and process end.
void uninstall() noexcept;

}  // namespace tovi::logging
