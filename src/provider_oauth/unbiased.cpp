/*
 * Asks the platform for a device code, then polls its token endpoint until it answers with a token
 * or a final refusal. unbiased_start packs the client id, device code, platform URL, interval and
 * deadline into an UnbiasedDevice; unbiased_finish works from that device, so both phases talk to
 * the same platform as the same client. Error replies go through unbiased_start_refusal and
 * unbiased_poll_verdict, which do no I/O and are separate because one error code can end the first
 * phase yet be harmless in the second.
 */
#include "provider_oauth/unbiased.h"

#include <fmt/format.h>

#include <algorithm>

#include "provider_oauth/env_setting.h"
#include "provider_oauth/provider_http.h"
#include "url/url.h"

namespace tovi::provider_oauth {

namespace {

constexpr std::string_view device_grant = "urn:ietf:params:oauth:grant-type:device_code";
// Serves both the local deadline and the platform's expired_token answer, so the user reads the
// same text either way.
constexpr std::string_view expired_message =
    "The Unbiased AI sign-in code expired before it was approved. Sign in again.";
constexpr std::string_view unregistered_message =
    "This build of Quenlix is not registered for Unbiased AI sign-in. Update Quenlix, or use an API key from the "
    "Unbiased AI dashboard.";
// This and the values below are in seconds. The two defaults apply when json_count yields no
// number for the field.
constexpr std::uint64_t default_interval = 5;
constexpr std::uint64_t default_lifetime = 900;
constexpr std::uint64_t max_lifetime = 1800;
constexpr std::uint64_t slow_down_step = 5;

// Plain http is the platform's own choice when its URL says so.
bool allows_http(std::string_view platform_url) {
  // A URL that does not parse counts as not http, so plain http is never enabled by accident of a
  // malformed setting.
  auto parsed = url::Url::parse(platform_url);
  return parsed && parsed->scheme() == "http";
}

}  // namespace

std::string unbiased_platform_url(const ProviderEndpoints& endpoints) {
  auto configured = read_env_setting("QUENLIX_UNBIASED_PLATFORM_URL");
  // The built-in origin is returned exactly as configured; the trimming below touches the setting
  // alone.
  if (!configured) return endpoints.unbiased_platform_origin;
  std::string value = std::move(*configured);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

tl::expected<std::string, std::string> check_unbiased_verification_url(std::string_view platform_url,
                                                                       std::string_view candidate) {
  auto platform = url::Url::parse(platform_url);
  auto parsed = url::Url::parse(candidate);
  // An explicit default port equals an absent one: with https, "host:443" and "host" both compare
  // as 443.
  auto port = [](const url::Url& u) { return u.port() ? u.port() : url::default_port(u.scheme()); };
  bool passes = platform && parsed && platform->scheme() == parsed->scheme() &&
                platform->host_kind() == parsed->host_kind() && platform->host() == parsed->host() &&
                port(*platform) == port(*parsed) && !parsed->has_credentials();
  if (!passes) return tl::unexpected(std::string("Unbiased AI returned an unsupported sign-in URL."));
  // The caller gets the parsed URL's serialization, not the raw candidate, so what is opened is
  // what was checked.
  return parsed->href();
}

std::string unbiased_start_refusal(long status, const nlohmann::json& reply) {
  auto error = error_code(reply);
  // The same code has two causes: with status 429 the user is told to wait for the rate limit,
  // otherwise the service itself is taken to be down.
  if (error == "temporarily_unavailable") {
    if (status == 429) return "Too many Unbiased AI sign-in attempts from this network. Wait a minute and try again.";
    return "Unbiased AI sign-in is temporarily unavailable. Try again shortly.";
  }
  if (error == "invalid_client") return std::string(unregistered_message);
  return fmt::format("Unbiased AI sign-in failed ({}): {}", status, refusal_detail(reply));
}

PollVerdict unbiased_poll_verdict(long status, const nlohmann::json& reply) {
  auto error = error_code(reply);
  // A temporary outage ends the start phase but not the polling, since the device code may still
  // be approved later; the deadline bounds the retries.
  if (error == "authorization_pending" || error == "temporarily_unavailable") return KeepPolling{};
  if (error == "slow_down") return KeepPolling{.slow_down = true};
  if (error == "access_denied") return fmt::format("Unbiased AI sign-in was not approved: {}.", refusal_detail(reply));
  if (error == "expired_token") return std::string(expired_message);
  if (error == "invalid_client") return std::string(unregistered_message);
  // Unknown or absent error codes end the sign-in, so a new code must be listed above if polling
  // should survive it.
  return fmt::format("Unbiased AI sign-in failed ({}): {}. Sign in again.", status, refusal_detail(reply));
}

tl::expected<FlowStart, std::string> unbiased_start(const ProviderEndpoints& endpoints) {
  std::string client_id = read_env_setting("QUENLIX_UNBIASED_OAUTH_CLIENT_ID").value_or(endpoints.unbiased_client_id);
  std::string platform_url = unbiased_platform_url(endpoints);
  auto client = provider_http_client(endpoints.client, allows_http(platform_url));
  if (!client) return tl::unexpected(client.error());
  url::FormPairs form{{"client_id", client_id}, {"device_name", "Desktop"}};
  auto response = post_form(*client, fmt::format("{}/api/oauth/device_authorization", platform_url), form);
  if (!response) {
    return tl::unexpected(std::string("Could not reach Unbiased AI to start sign-in. Check your connection and try again."));
  }
  JsonReply reply = read_json_reply(*response);
  // The body is tested before the status, so an error page that is not JSON gives this message and
  // not the numbered refusal.
  if (!reply.body) return tl::unexpected(std::string("Unbiased AI returned an unreadable sign-in response."));
  if (!is_success(reply.status)) return tl::unexpected(unbiased_start_refusal(reply.status, *reply.body));

  auto candidate = verification_url_candidate(*reply.body);
  if (!candidate) return tl::unexpected(candidate.error());
  auto url = check_unbiased_verification_url(platform_url, *candidate);
  if (!url) return tl::unexpected(url.error());
  auto user_code = require_string_field(*reply.body, "user_code");
  if (!user_code) return tl::unexpected(user_code.error());
  auto device_code = require_string_field(*reply.body, "device_code");
  if (!device_code) return tl::unexpected(device_code.error());

  // A reported interval of 0 becomes 1, which keeps the poll loop from spinning without a pause.
  std::uint64_t interval = std::max<std::uint64_t>(json_count(*reply.body, "interval").value_or(default_interval), 1);
  auto expires_in = json_count(*reply.body, "expires_in");
  // A reported 7200 is cut to 1800, 300 stays 300, and a missing value gives 900. A reported 0
  // yields a deadline that has passed by the first check.
  std::uint64_t lifetime = expires_in ? std::min(*expires_in, max_lifetime) : default_lifetime;
  // client_id and platform_url are moved from here, so nothing below may read them. The deadline
  // counts from the arrival of the reply.
  UnbiasedDevice device{std::move(client_id), std::move(*device_code), std::move(platform_url), interval,
                        Clock::now() + provider_seconds(lifetime)};
  return FlowStart{std::move(device), std::move(*url), std::move(*user_code)};
}

tl::expected<ProviderOutcome, std::string> unbiased_finish(const ProviderAttempt& attempt, UnbiasedDevice device,
                                                           const ProviderEndpoints& endpoints) {
  for (;;) {
    // Tested before the wait, so a round that has begun still gets its poll.
    if (Clock::now() >= device.deadline) return tl::unexpected(std::string(expired_message));
    // Waiting comes first because the user has had no time to approve yet; a cancellation during
    // the wait ends the sign-in here.
    if (auto waited = wait_or_cancel(attempt, provider_seconds(device.interval)); !waited) {
      return tl::unexpected(waited.error());
    }
    auto client = provider_http_client(endpoints.client, allows_http(device.platform_url));
    if (!client) return tl::unexpected(client.error());
    url::FormPairs form{{"grant_type", std::string(device_grant)},
                        {"device_code", device.device_code},
                        {"client_id", device.client_id}};
    auto response = post_form(*client, fmt::format("{}/api/oauth/token", device.platform_url), form);
    // A failed request is final, unlike a temporarily_unavailable reply, which keeps the loop
    // going.
    if (!response) {
      return tl::unexpected(std::string("Lost the connection to Unbiased AI while waiting for approval. Sign in again."));
    }
    JsonReply reply = read_json_reply(*response);
    if (!reply.body) {
      return tl::unexpected(std::string("Unbiased AI returned an unreadable sign-in response. Sign in again."));
    }
    if (is_success(reply.status)) {
      auto token = json_string(*reply.body, "access_token");
      if (!token || token->empty()) {
        return tl::unexpected(std::string("Unbiased AI returned an incomplete sign-in response. Sign in again."));
      }
      // The attempt may have been canceled while the request was in flight; without this check a
      // token would still be delivered.
      if (attempt.is_canceled()) return tl::unexpected(std::string(canceled_message));
      return ApiKeyOutcome{"unbiased", std::move(*token)};
    }
    PollVerdict verdict = unbiased_poll_verdict(reply.status, *reply.body);
    if (auto* failure = std::get_if<std::string>(&verdict)) return tl::unexpected(std::move(*failure));
    // The longer interval stays for the following rounds: from 5, two slow_down replies lead to 10
    // and then 15.
    if (std::get<KeepPolling>(verdict).slow_down) device.interval = saturating_add(device.interval, slow_down_step);
  }
}

}  // namespace tovi::provider_oauth
