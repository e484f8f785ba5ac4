/*
 * Turns untrusted reply bytes into checked values for the flows. json_reply parses the body once,
 * and the later functions look members up through one helper that tolerates a missing member or a
 * reply that is no object. A member of the wrong type counts as absent, so the callers decide
 * between a default and an error. read_device_grant builds on these readers.
 */
#include "provider_oauth/provider_reply.h"

#include <fmt/format.h>

#include <algorithm>

#include "framework/config/outside_json.h"

namespace tovi::provider_oauth {

using framework::ErrorCode;
using framework::fail;

namespace {

constexpr std::uint64_t default_interval = 5;
constexpr std::uint64_t max_lifetime = 1800;

// The pointer refers into reply and is valid only as long as reply is. A member holding JSON null
// is still found, so callers must test the type as well.
const nlohmann::json* member(const nlohmann::json& reply, std::string_view name) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(name);
  return it == reply.end() ? nullptr : &*it;
}

}  // namespace

JsonReply json_reply(long status, std::string_view body) {
  JsonReply reply{status, std::nullopt};
  if (auto value = framework::parse_outside_json(body)) reply.body = std::move(*value);
  return reply;
}

framework::Result<nlohmann::json> check_provider_reply(const JsonReply& reply) {
  // The body is tested before the status: a 502 with an HTML page is reported as unreadable,
  // without its status.
  if (!reply.body) return fail(ErrorCode::failed, "The provider returned an unreadable sign-in response.");
  if (is_success(reply.status)) return *reply.body;
  return fail(ErrorCode::failed,
              fmt::format("Provider sign-in failed ({}): {}", reply.status, refusal_detail(*reply.body)));
}

std::string refusal_detail(const nlohmann::json& reply) {
  const nlohmann::json* picked = nullptr;
  // Presence decides, not type: with error_description null and error "access_denied" the result
  // is "request refused", not the error code.
  if (reply.is_object() && reply.contains("error_description")) {
    picked = member(reply, "error_description");
  } else {
    picked = member(reply, "error");
  }
  if (picked == nullptr || !picked->is_string()) return "request refused";
  return picked->get<std::string>();
}

std::optional<std::string> error_code(const nlohmann::json& reply) { return json_string(reply, "error"); }

std::optional<std::uint64_t> json_count(const nlohmann::json& reply, std::string_view name) {
  const nlohmann::json* value = member(reply, name);
  // The parser stores 5 as unsigned, but -1, 5.0 and "5" are not, so those count as missing.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<std::string> json_string(const nlohmann::json& reply, std::string_view name) {
  const nlohmann::json* value = member(reply, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

framework::Result<std::string> require_string_field(const nlohmann::json& reply, std::string_view name) {
  auto value = json_string(reply, name);
  if (!value || value->empty()) {
    return fail(ErrorCode::failed, fmt::format("The provider omitted {} from its sign-in response.", name));
  }
  return std::move(*value);
}

framework::Result<std::string> verification_url_candidate(const nlohmann::json& reply) {
  if (auto complete = json_string(reply, "verification_uri_complete")) return std::move(*complete);
  return require_string_field(reply, "verification_uri");
}

framework::Result<DeviceGrant> read_device_grant(const nlohmann::json& reply, std::string url,
                                                 std::uint64_t default_lifetime) {
  auto user_code = require_string_field(reply, "user_code");
  if (!user_code) return tl::unexpected(user_code.error());
  auto device_code = require_string_field(reply, "device_code");
  if (!device_code) return tl::unexpected(device_code.error());
  // An interval of 0 becomes 1, which keeps a polling loop from running without a pause; a missing
  // one becomes 5.
  std::uint64_t interval = std::max<std::uint64_t>(json_count(reply, "interval").value_or(default_interval), 1);
  auto expires_in = json_count(reply, "expires_in");
  // A reply of 86400 gives 1800 and a reply of 0 stays 0. The cap does not apply to
  // default_lifetime.
  std::uint64_t lifetime = expires_in ? std::min(*expires_in, max_lifetime) : default_lifetime;
  return DeviceGrant{std::move(url), std::move(*user_code), std::move(*device_code), interval, lifetime};
}

}  // namespace tovi::provider_oauth
