#pragma once

// The browser's redirect as the loopback listener reads it: the request line out of the
// received bytes, and what its target says about this sign-in. Plain functions over
// bytes, so the fuzz build compiles them as they are.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovi::provider_oauth {

inline constexpr std::string_view callback_path = "/oauth/callback";

// The first line of the received bytes without its line feed and an optional carriage
// return before it, made valid UTF-8; none while no line feed has arrived. Bytes after
// the first line feed are not looked at.
std::optional<std::string> request_line(std::string_view received);

// The second piece of the line split at white space (the request target); empty when
// there is none. The method is not looked at.
std::string request_target(std::string_view line);

// Another path, no query, no state or another one, or a target that makes no URL.
struct NotTheCallback {};
// This sign-in's callback with an error pair (even an empty one).
struct CallbackDenied {
  std::string error;
};
// This sign-in's callback without a code or with an empty one.
struct CallbackWithoutCode {};
struct CallbackCode {
  std::string code;
};
using CallbackRequest = std::variant<NotTheCallback, CallbackDenied, CallbackWithoutCode, CallbackCode>;

// The request line's target read as "http://localhost" + target, its query form-decoded
// (a repeated name: the last value counts) and its state compared byte for byte.
CallbackRequest read_callback(std::string_view line, std::string_view expected_state);

}  // namespace tovi::provider_oauth
