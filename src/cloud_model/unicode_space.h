#pragma once

// White space in the Unicode sense (the White_Space property), on UTF-8 text: the store
// trims the helper's output with it and sets an error detail only when the text holds
// something else.

#include <string_view>

namespace tovi::cloud_model {

// `text` without its leading and trailing Unicode white space. Bytes that are not
// well-formed UTF-8 count as non-space.
std::string_view trim_space(std::string_view text);

// True when `text` holds at least one character that is not white space.
bool has_non_space(std::string_view text);

}  // namespace tovi::cloud_model
