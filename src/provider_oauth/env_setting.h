#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovi::provider_oauth {

// An environment variable's value without white space at either end; absent when it is
// unset, not UTF-8, or blank.
std::optional<std::string> read_env_setting(const char* name);

}  // namespace tovi::provider_oauth
