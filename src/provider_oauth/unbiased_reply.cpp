/*
 * Turns the JSON replies of a device sign-in into a checked grant, a refusal message or a polling
 * decision. The grant path takes the URL candidate from the reply, compares it with the platform
 * URL and only then reads the codes, so the first failing step decides the error. The other two
 * functions branch on the reply's error code and put the HTTP status only into text, except for
 * one 429 case.
 */
#include "provider_oauth/unbiased_reply.h"

#include <fmt/format.h>

#include "url/url.h"

namespace tovi::provider_oauth {

using framework::ErrorCode;
using framework::fail;

namespace {

constexpr std::uint64_t default_lifetime = 900;
constexpr std::string_view unregistered_message =
    "This build of Quenlix is not registered for Unbiased AI sign-in. Update Quenlix, or use an API key from the "
    "Unbiased AI dashboard.";

}  // namespace

framework::Result<std::string> check_unbiased_verification_url(std::string_view platform_url,
                                                               std::string_view candidate) {
  auto platform = url::Url::parse(platform_url);
  auto parsed = url::Url::parse(candidate);
  // A missing port counts as the scheme's default: under https it compares as 443, so a candidate
  // on 8443 fails unless the platform URL names 8443 too.
  auto port = [](const url::Url& u) { return u.port() ? u.port() : url::default_port(u.scheme()); };
  // The two parse results are tested first because the later operands dereference them. Path and
  // query are not compared and may differ.
  bool passes = platform && parsed && platform->scheme() == parsed->scheme() &&
                platform->host_kind() == parsed->host_kind() && platform->host() == parsed->host() &&
                port(*platform) == port(*parsed) && !parsed->has_credentials();
  if (!passes) return fail(ErrorCode::failed, "Unbiased AI returned an unsupported sign-in URL.");
  return parsed->href();
}

framework::Result<DeviceGrant> read_unbiased_device_grant(const nlohmann::json& reply, std::string_view platform_url) {
  auto candidate = verification_url_candidate(reply);
  if (!candidate) return tl::unexpected(candidate.error());
  auto url = check_unbiased_verification_url(platform_url, *candidate);
  if (!url) return tl::unexpected(url.error());
  return read_device_grant(reply, std::move(*url), default_lifetime);
}

std::string unbiased_start_refusal(long status, const nlohmann::json& reply) {
  auto error = error_code(reply);
  if (error == "temporarily_unavailable") {
    if (status == 429) return "Too many Unbiased AI sign-in attempts from this network. Wait a minute and try again.";
    return "Unbiased AI sign-in is temporarily unavailable. Try again shortly.";
  }
  if (error == "invalid_client") return std::string(unregistered_message);
  return fmt::format("Unbiased AI sign-in failed ({}): {}", status, refusal_detail(reply));
}

PollVerdict unbiased_poll_verdict(long status, const nlohmann::json& reply) {
  auto error = error_code(reply);
  // Here temporarily_unavailable means another poll, while the same code at the start of a sign-in
  // ends it with a message.
  if (error == "authorization_pending" || error == "temporarily_unavailable") return KeepPolling{};
  if (error == "slow_down") return KeepPolling{.slow_down = true};
  if (error == "access_denied") return fmt::format("Unbiased AI sign-in was not approved: {}.", refusal_detail(reply));
  if (error == "expired_token") return std::string(unbiased_expired_message);
  if (error == "invalid_client") return std::string(unregistered_message);
  return fmt::format("Unbiased AI sign-in failed ({}): {}. Sign in again.", status, refusal_detail(reply));
}

}  // namespace tovi::provider_oauth
