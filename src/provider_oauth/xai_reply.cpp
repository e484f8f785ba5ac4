/*
 * Checks a device sign-in reply and interprets poll errors. The URL is checked before the codes
 * are read, so a reply with an unsupported URL gives no grant, and a poll error becomes either
 * another poll or a final message.
 */
#include "provider_oauth/xai_reply.h"

#include <fmt/format.h>

#include "url/url.h"

namespace tovi::provider_oauth {

using framework::ErrorCode;
using framework::fail;

namespace {

constexpr std::uint64_t default_lifetime = 600;

}  // namespace

framework::Result<std::string> check_xai_verification_url(const nlohmann::json& reply, std::string_view account_host) {
  auto candidate = verification_url_candidate(reply);
  if (!candidate) return tl::unexpected(candidate.error());
  auto parsed = url::Url::parse(*candidate);
  // The host match is exact against the parser's serialized form, so account_host has to be lower
  // case and a subdomain of it does not pass.
  bool passes = parsed && parsed->scheme() == "https" && parsed->host() == account_host &&
                parsed->port().value_or(443) == 443 && !parsed->has_credentials();
  if (!passes) return fail(ErrorCode::failed, "xAI returned an unsupported sign-in URL.");
  return parsed->href();
}

framework::Result<DeviceGrant> read_xai_device_grant(const nlohmann::json& reply, std::string_view account_host) {
  auto url = check_xai_verification_url(reply, account_host);
  if (!url) return tl::unexpected(url.error());
  return read_device_grant(reply, std::move(*url), default_lifetime);
}

PollVerdict xai_poll_verdict(long status, const nlohmann::json& reply) {
  auto error = error_code(reply);
  if (error == "authorization_pending") return KeepPolling{};
  if (error == "slow_down") return KeepPolling{.slow_down = true};
  if (error == "access_denied") return std::string("xAI sign-in was not approved.");
  if (error == "expired_token") return std::string(xai_expired_message);
  // Any code not matched above ends the polling, temporarily_unavailable included.
  return fmt::format("xAI sign-in failed ({}). Try signing in again.", status);
}

}  // namespace tovi::provider_oauth
