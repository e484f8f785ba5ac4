#pragma once

// The requests of the provider flows. Every request is a form POST made with a fresh
// client; every reply is read as JSON (provider_reply.h).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/error.h"
#include "net/blocking_client.h"
#include "provider_oauth/provider_reply.h"
#include "url/url.h"

namespace tovi::provider_oauth {

inline constexpr std::string_view provider_user_agent = "Quenlix/desktop-provider-oauth";
inline constexpr std::size_t max_reply_bytes = 4 * 1024 * 1024;

// A new client: 25 s for the whole request, redirects handed back, replies bounded.
// `base` brings the trust and connect-to settings; `allow_http` admits plain http.
framework::Result<net::BlockingClient> provider_http_client(const net::ClientOptions& base, bool allow_http = false);

// POSTs the pairs form-encoded, in their order, with the User-Agent. The response, or the
// HTTP client's error text (also for a target that is no URL).
framework::Result<net::Response> post_form(const net::BlockingClient& client, std::string_view target,
                                           const url::FormPairs& pairs);

// Reads the response's body and its status (json_reply).
JsonReply read_json_reply(net::Response& response);
framework::Result<nlohmann::json> check_provider_response(net::Response& response);

}  // namespace tovi::provider_oauth
