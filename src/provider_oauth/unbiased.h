#pragma once

// Unbiased AI sign-in with the device authorization grant (RFC 8628) against the
// provider's platform. The token reply's access token is handed to the page as an API key.

#include <tl/expected.hpp>

#include <string>

#include "provider_oauth/attempt.h"
#include "provider_oauth/endpoints.h"

namespace tovi::provider_oauth {

tl::expected<FlowStart, std::string> unbiased_start(const ProviderEndpoints& endpoints);
tl::expected<ProviderOutcome, std::string> unbiased_finish(const ProviderAttempt& attempt, UnbiasedDevice device,
                                                           const ProviderEndpoints& endpoints);

// The platform URL in use: QUENLIX_UNBIASED_PLATFORM_URL without its trailing '/'
// characters, or the built-in origin.
std::string unbiased_platform_url(const ProviderEndpoints& endpoints);

}  // namespace tovi::provider_oauth
