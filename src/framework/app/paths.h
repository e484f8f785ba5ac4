#pragma once

// Where the program keeps its per-user files. Nothing here touches the disk: the
// folders are computed from the environment, which is read through an injectable
// getter so tests can give any environment.
//
//   app data        ${XDG_DATA_HOME:-$HOME/.local/share}/<identifier>
//   logs            ${XDG_STATE_HOME:-$HOME/.local/state}/<identifier>/logs
//   cache           ${XDG_CACHE_HOME:-$HOME/.cache}/<identifier>
//   login web views <app data>/login-webview
//   runtime         $XDG_RUNTIME_DIR, else <app data>
//
// The data, state and cache bases are resolved independently, so one can fail while the
// other works. A variable that is empty or not an absolute path counts as unset
// (the XDG rule); with neither the variable nor an absolute HOME the folder cannot
// be resolved and the call returns an error.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "framework/error.h"

namespace tovi::framework {

using EnvGetter = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv).
std::optional<std::string> process_env(const char* name);

class PathResolver {
 public:
  // The identifier names the folders; it must be one plain path component.
  explicit PathResolver(std::string identifier, EnvGetter env = process_env);

  const std::string& identifier() const { return identifier_; }

  [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;
  [[nodiscard]] Result<std::filesystem::path> app_log_dir() const;
  [[nodiscard]] Result<std::filesystem::path> app_cache_dir() const;
  [[nodiscard]] Result<std::filesystem::path> login_webview_dir() const;
  // The folder of the single-instance socket and lock file.
  [[nodiscard]] Result<std::filesystem::path> runtime_dir() const;

 private:
  Result<std::filesystem::path> base(const char* variable, const char* home_suffix) const;
  Result<void> check_identifier() const;

  std::string identifier_;
  EnvGetter env_;
};

}  // namespace tovi::framework
