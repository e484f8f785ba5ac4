#pragma once

// Reading xAI's device authorization and token poll replies.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "framework/error.h"
#include "provider_oauth/provider_reply.h"

namespace tovi::provider_oauth {

inline constexpr std::string_view xai_expired_message = "xAI sign-in expired. Try signing in again.";

// The sign-in URL of a device authorization reply: verification_uri_complete when it is a
// string, else verification_uri; https on the account host, port 443, no user information.
framework::Result<std::string> check_xai_verification_url(const nlohmann::json& reply, std::string_view account_host);

// A device authorization reply: its checked URL, then its codes; 10 minutes when it
// gives no lifetime.
framework::Result<DeviceGrant> read_xai_device_grant(const nlohmann::json& reply, std::string_view account_host);

PollVerdict xai_poll_verdict(long status, const nlohmann::json& reply);

}  // namespace tovi::provider_oauth
