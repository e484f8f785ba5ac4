#pragma once

// Hides credentials, tokens, e-mail addresses and similar values in log messages with a
// fixed, ordered list of eleven rules, then replaces the user's profile path with "~".
// The rules are compiled once per process, on first use, and are safe to use from any
// thread at once. Matching is linear in the message length.

#include <optional>
#include <string>
#include <string_view>

namespace tovi::logging {

// The message after all eleven rules. Ill-formed UTF-8 is first replaced by U+FFFD so
// that no byte can stop a rule short. A message no rule changes comes back unchanged.
std::string redact(std::string_view message);

// `redact`, then every occurrence of `mask` (exact, case-sensitive, left to right,
// non-overlapping) replaced by "~". Masking comes after redaction on purpose: the
// rules see the original path.
std::string redact_message(std::string_view message, const std::optional<std::string>& mask);

// The same, without a copy when nothing changes: the result views either `message`
// itself or `storage`.
std::string_view redact_message(std::string_view message, const std::optional<std::string>& mask,
                                std::string& storage);

}  // namespace tovi::logging
