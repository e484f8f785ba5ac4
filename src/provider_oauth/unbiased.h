#pragma once

// Unbiased AI sign-in with the device authorization grant (RFC 8628) against the
// provider's platform. The token reply's access token is handed to the page as an API key.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>

#include "provider_oauth/attempt.h"
#include "provider_oauth/endpoints.h"
#include "provider_oauth/xai.h"

namespace tovi::provider_oauth {

tl::expected<FlowStart, std::string> unbiased_start(const ProviderEndpoints& endpoints);
tl::expected<ProviderOutcome, std::string> unbiased_finish(const ProviderAttempt& attempt, UnbiasedDevice device,
                                                           const ProviderEndpoints& endpoints);

// The platform URL in use: QUENLIX_UNBIASED_PLATFORM_URL without its trailing '/'
// characters, or the built-in origin.
std::string unbiased_platform_url(const ProviderEndpoints& endpoints);

// The sign-in URL candidate checked against the platform URL: same scheme, host and port,
// no user information. Its serialization, or the unsupported-URL message.
tl::expected<std::string, std::string> check_unbiased_verification_url(std::string_view platform_url,
                                                                       std::string_view candidate);

// The message of a refused device authorization.
std::string unbiased_start_refusal(long status, const nlohmann::json& reply);
// What a non-2xx token poll reply means.
PollVerdict unbiased_poll_verdict(long status, const nlohmann::json& reply);

}  // namespace tovi::provider_oauth
