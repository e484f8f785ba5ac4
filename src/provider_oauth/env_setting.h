#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovi::provider_oauth {

// An environment variable's value without white space at either end; absent when it is
// unset, not UTF-8, or blank.
std::optional<std::string> read_env_setting(const char* name);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace tovi::provider_oauth
