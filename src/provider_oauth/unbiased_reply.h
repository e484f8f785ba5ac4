#pragma once

// Reading Unbiased AI's device authorization and token poll replies.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "framework/error.h"
#include "provider_oauth/provider_reply.h"

namespace tovi::provider_oauth {

inline constexpr std::string_view unbiased_expired_message =
    "The Unbiased AI sign-in code expired before it was approved. Sign in again.";

// The sign-in URL candidate checked against the platform URL: same scheme, host and port,
// no user information. Its serialization, or the unsupported-URL message.
framework::Result<std::string> check_unbiased_verification_url(std::string_view platform_url,
                                                               std::string_view candidate);

// A 2xx device authorization reply: its URL checked against the platform URL, then its
// codes; 15 minutes when it gives no lifetime.
framework::Result<DeviceGrant> read_unbiased_device_grant(const nlohmann::json& reply, std::string_view platform_url);

// The message of a refused device authorization.
std::string unbiased_start_refusal(long status, const nlohmann::json& reply);
// What a non-2xx token poll reply means.
PollVerdict unbiased_poll_verdict(long status, const nlohmann::json& reply);

}  // namespace tovi::provider_oauth
