#pragma once

// Unbiased AI sign-in with the device authorization grant (RFC 8628) against the
// provider's platform. The token reply's access token is handed to the page as an API key.

#include <string>

#include "framework/error.h"
#include "provider_oauth/attempt.h"
#include "provider_oauth/endpoints.h"

namespace tovi::provider_oauth {

framework::Result<FlowStart> unbiased_start(const ProviderEndpoints& endpoints);
framework::Result<ProviderOutcome> unbiased_finish(const ProviderAttempt& attempt, UnbiasedDevice device,
                                                   const ProviderEndpoints& endpoints);

// The platform URL in use: QUENLIX_UNBIASED_PLATFORM_URL without its trailing '/'
// characters, or the built-in origin.
std::string unbiased_platform_url(const ProviderEndpoints& endpoints);

}  // namespace tovi::provider_oauth
