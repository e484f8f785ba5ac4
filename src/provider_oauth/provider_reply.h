#pragma once

// Reading the providers' replies: a status and a body read as one JSON value, the checks
// every flow shares, and the members the flows take from a reply. Plain functions over
// bytes and JSON values, without the HTTP client, so the fuzz build compiles them as
// they are.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/error.h"

namespace tovi::provider_oauth {

// The reply's status and its body as one JSON value; no value when the body could not be
// read or is no JSON (nested too deeply included).
struct JsonReply {
  long status = 0;
  std::optional<nlohmann::json> body;
};
JsonReply json_reply(long status, std::string_view body);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// The JSON of a 2xx reply; "The provider returned an unreadable sign-in response." or
// "Provider sign-in failed ({status}): {detail}".
framework::Result<nlohmann::json> check_provider_reply(const JsonReply& reply);

// error_description when the reply has that member, else error; "request refused" when
// the picked member is missing or no string.
std::string refusal_detail(const nlohmann::json& reply);
// The reply's error member when it is a string.
std::optional<std::string> error_code(const nlohmann::json& reply);
// A member that is a JSON integer from 0 to 2^64-1 without fraction or exponent.
std::optional<std::uint64_t> json_count(const nlohmann::json& reply, std::string_view name);
// A member that is a string, empty or not.
std::optional<std::string> json_string(const nlohmann::json& reply, std::string_view name);

// A non-empty string member, or "The provider omitted {name} from its sign-in response.".
framework::Result<std::string> require_string_field(const nlohmann::json& reply, std::string_view name);

// The sign-in URL member of a device authorization reply: verification_uri_complete when
// it is a string (even an empty one), else the required verification_uri.
framework::Result<std::string> verification_url_candidate(const nlohmann::json& reply);

// What a device authorization reply grants: the checked sign-in URL, the two codes, the
// poll interval (at least 1 s) and the code's lifetime, both in seconds.
struct DeviceGrant {
  std::string url;
  std::string user_code;
  std::string device_code;
  std::uint64_t interval = 0;
  std::uint64_t lifetime = 0;
};

// The codes, interval and lifetime of a device authorization reply whose sign-in URL has
// been checked: user_code, then device_code, required; interval 5 s when it is not a
// count; expires_in capped at 30 minutes, `default_lifetime` when it is not a count.
framework::Result<DeviceGrant> read_device_grant(const nlohmann::json& reply, std::string url,
                                                 std::uint64_t default_lifetime);

// What a non-2xx token poll reply means.
struct KeepPolling {
  bool slow_down = false;
};
using PollVerdict = std::variant<KeepPolling, std::string>;  // the string is the failure

}  // namespace tovi::provider_oauth
