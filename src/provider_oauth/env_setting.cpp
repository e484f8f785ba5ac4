/*
 * Turns an environment variable into an owned string, so that a later change to the environment
 * cannot alter what the caller holds.
 */
#include "provider_oauth/env_setting.h"

#include <cstdlib>

#include "logging/utf8.h"

namespace tovi::provider_oauth {

std::optional<std::string> read_env_setting(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !logging::is_valid_utf8(raw)) return std::nullopt;
  std::string_view value = logging::trim_white_space(raw);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace tovi::provider_oauth
