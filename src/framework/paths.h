#pragma once

// Where the program keeps its per-user files. Nothing here touches the disk: the
// folders are computed from the environment, which is read through an injectable
// getter so tests can give any environment.
//
//   app data        ${XDG_DATA_HOME:-$HOME/.local/share}/<identifier>
//   logs            ${XDG_STATE_HOME:-$HOME/.local/state}/<identifier>/logs
//   login web views <app data>/login-webview
//   runtime         $XDG_RUNTIME_DIR, else <app data>
//
// The data and state bases are resolved independently, so one can fail while the
// other works. A variable that is empty or not an absolute path counts as unset
// (the XDG rule); with neither the variable nor an absolute HOME the folder cannot
// be resolved and the call returns an error.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace tovi::framework {

using EnvGetter = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv).
std::optional<std::string> process_env(const char* name);

class PathResolver {
 public:
  // The identifier names the folders; it must be one plain path component.
  explicit PathResolver(std::string identifier, EnvGetter env = process_env);

  const std::string& identifier() const { return identifier_; }

  tl::expected<std::filesystem::path, std::string> app_data_dir() const;
  tl::expected<std::filesystem::path, std::string> app_log_dir() const;
  tl::expected<std::filesystem::path, std::string> login_webview_dir() const;
  // The folder of the single-instance socket and lock file.
  tl::expected<std::filesystem::path, std::string> runtime_dir() const;

 private:
  tl::expected<std::filesystem::path, std::string> base(const char* variable, const char* home_suffix) const;
  tl::expected<void, std::string> check_identifier() const;

  std::string identifier_;
  EnvGetter env_;
};

}  // namespace tovi::framework
