/*
 * Turns environment variables and one application identifier into folder paths, without creating
 * the folders or checking that they exist. A public call first has the identifier checked, then
 * prefers its XDG variable and falls back to HOME. Nothing is cached: the getter is asked again on
 * each call.
 */
#include "framework/app/paths.h"

#include <cstdlib>

#include <fmt/format.h>

namespace tovi::framework {

namespace fs = std::filesystem;

std::optional<std::string> process_env(const char* name) {
  // The text is copied at once because a later setenv may overwrite what getenv points to. A
  // variable set to nothing gives an empty string here, not nullopt.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// Empty and relative values are ignored, as XDG asks.
std::optional<fs::path> absolute_env(const EnvGetter& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

}  // namespace

PathResolver::PathResolver(std::string identifier, EnvGetter env)
    : identifier_(std::move(identifier)), env_(std::move(env)) {}

Result<void> PathResolver::check_identifier() const {
  // A path operator/ with an absolute right side drops the left one, so "/etc" would replace the
  // base folder, and ".." would climb out of it.
  if (identifier_.empty() || identifier_ == "." || identifier_ == ".." ||
      identifier_.find('/') != std::string::npos || identifier_.find('\0') != std::string::npos) {
    return fail(ErrorCode::failed, fmt::format("invalid application identifier \"{}\"", identifier_));
  }
  return {};
}

Result<fs::path> PathResolver::base(const char* variable, const char* home_suffix) const {
  if (auto ok = check_identifier(); !ok) return tl::unexpected(ok.error());
  if (auto dir = absolute_env(env_, variable)) return *dir;
  // With XDG_DATA_HOME unset or "data" and HOME "/home/u", the data base is
  // "/home/u/.local/share".
  if (auto home = absolute_env(env_, "HOME")) return *home / home_suffix;
  return fail(ErrorCode::failed,
              fmt::format("cannot resolve the folder: neither {} nor HOME is set to an absolute path", variable));
}

Result<fs::path> PathResolver::app_data_dir() const {
  return base("XDG_DATA_HOME", ".local/share").map([this](fs::path base) { return base / identifier_; });
}

Result<fs::path> PathResolver::app_log_dir() const {
  return base("XDG_STATE_HOME", ".local/state").map([this](fs::path base) {
    return base / identifier_ / "logs";
  });
}

Result<fs::path> PathResolver::app_cache_dir() const {
  return base("XDG_CACHE_HOME", ".cache").map([this](fs::path base) { return base / identifier_; });
}

Result<fs::path> PathResolver::login_webview_dir() const {
  return app_data_dir().map([](fs::path dir) { return dir / "login-webview"; });
}

Result<fs::path> PathResolver::runtime_dir() const {
  if (auto ok = check_identifier(); !ok) return tl::unexpected(ok.error());
  // This folder comes back without the identifier, while the fallback already ends in it.
  if (auto dir = absolute_env(env_, "XDG_RUNTIME_DIR")) return *dir;
  return app_data_dir();
}

}  // namespace tovi::framework
