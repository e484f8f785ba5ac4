#pragma once

// xAI sign-in with the device authorization grant (RFC 8628): a device code and the page
// where the user confirms it, then token polls until the user has approved.

#include <string>
#include <string_view>

#include "framework/error.h"
#include "provider_oauth/attempt.h"
#include "provider_oauth/endpoints.h"

namespace tovi::provider_oauth {

inline constexpr std::string_view xai_scope = "openid profile email offline_access grok-cli:access api:access";

framework::Result<FlowStart> xai_start(const ProviderEndpoints& endpoints);
framework::Result<ProviderOutcome> xai_finish(const ProviderAttempt& attempt, XaiDevice device,
                                              const ProviderEndpoints& endpoints);

}  // namespace tovi::provider_oauth
