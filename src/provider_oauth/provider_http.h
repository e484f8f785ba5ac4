#pragma once

// The requests of the provider flows and the reading of their replies. Every request is
// a form POST made with a fresh client; every reply is read as JSON.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/blocking_client.h"
#include "url/url.h"

namespace tovi::provider_oauth {

inline constexpr std::string_view provider_user_agent = "Quenlix/desktop-provider-oauth";
inline constexpr std::size_t max_reply_bytes = 4 * 1024 * 1024;

// A new client: 25 s for the whole request, redirects handed back, replies bounded.
// `base` brings the trust and connect-to settings; `allow_http` admits plain http.
tl::expected<net::BlockingClient, std::string> provider_http_client(const net::ClientOptions& base,
                                                                    bool allow_http = false);

// POSTs the pairs form-encoded, in their order, with the User-Agent. The response, or the
// HTTP client's error text (also for a target that is no URL).
tl::expected<net::Response, std::string> post_form(const net::BlockingClient& client, std::string_view target,
                                                   const url::FormPairs& pairs);

// The reply's status and its body as one JSON value; no value when the body cannot be read
// or is no JSON.
struct JsonReply {
  long status = 0;
  std::optional<nlohmann::json> body;
};
JsonReply read_json_reply(net::Response& response);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// The JSON of a 2xx reply; "The provider returned an unreadable sign-in response." or
// "Provider sign-in failed ({status}): {detail}".
tl::expected<nlohmann::json, std::string> check_provider_reply(const JsonReply& reply);
tl::expected<nlohmann::json, std::string> check_provider_response(net::Response& response);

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
tl::expected<std::string, std::string> require_string_field(const nlohmann::json& reply, std::string_view name);

// The sign-in URL member of a device authorization reply: verification_uri_complete when
// it is a string (even an empty one), else the required verification_uri.
tl::expected<std::string, std::string> verification_url_candidate(const nlohmann::json& reply);

}  // namespace tovi::provider_oauth
