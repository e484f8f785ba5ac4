#pragma once

// Log text is matched by UTF-8 regular expressions, which stop at a byte that is not
// part of a well-formed sequence: a secret after such a byte would slip through the
// redaction. Text is therefore made well-formed before it is redacted.

#include <string>
#include <string_view>

namespace tovi::logging {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (the usual lossy decoding); well-formed text is unchanged.
std::string to_valid_utf8(std::string_view text);

// `text` without Unicode white space (the White_Space characters) at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace tovi::logging
