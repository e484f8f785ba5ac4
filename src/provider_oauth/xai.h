#pragma once

// xAI sign-in with the device authorization grant (RFC 8628): a device code and the page
// where the user confirms it, then token polls until the user has approved.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <variant>

#include "provider_oauth/attempt.h"
#include "provider_oauth/endpoints.h"

namespace tovi::provider_oauth {

inline constexpr std::string_view xai_scope = "openid profile email offline_access grok-cli:access api:access";

tl::expected<FlowStart, std::string> xai_start(const ProviderEndpoints& endpoints);
tl::expected<ProviderOutcome, std::string> xai_finish(const ProviderAttempt& attempt, XaiDevice device,
                                                      const ProviderEndpoints& endpoints);

// The sign-in URL of a device authorization reply: verification_uri_complete when it is a
// string, else verification_uri; https on the account host, port 443, no user information.
tl::expected<std::string, std::string> check_xai_verification_url(const nlohmann::json& reply,
                                                                  std::string_view account_host);

// What a non-2xx token poll reply means.
struct KeepPolling {
  bool slow_down = false;
};
using PollVerdict = std::variant<KeepPolling, std::string>;  // the string is the failure
PollVerdict xai_poll_verdict(long status, const nlohmann::json& reply);

}  // namespace tovi::provider_oauth
