/*
 * Obtains a device code from the auth origin, then polls for tokens and turns the successful reply
 * into a token record. xai_start returns a FlowStart holding the checked sign-in URL, the user
 * code and an XaiDevice; xai_finish receives that device and owns its copy, whose interval grows
 * when the server asks for slower polling. The loop ends by success, failure, cancellation or the
 * deadline fixed at the start. xai_poll_verdict decides from an error reply whether another round
 * follows.
 */
#include "provider_oauth/xai.h"

#include <fmt/format.h>

#include <algorithm>

#include "provider_oauth/env_setting.h"
#include "provider_oauth/provider_http.h"
#include "url/url.h"

namespace tovi::provider_oauth {

namespace {

constexpr std::string_view device_grant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::string_view expired_message = "xAI sign-in expired. Try signing in again.";
constexpr std::uint64_t default_interval = 5;
constexpr std::uint64_t default_lifetime = 600;
constexpr std::uint64_t max_lifetime = 1800;
constexpr std::uint64_t slow_down_step = 5;

std::string xai_url(const ProviderEndpoints& endpoints, std::string_view path) {
  // Origin and path are joined without a separator, so the path must bring its leading '/'.
  return endpoints.xai_auth_origin + std::string(path);
}

}  // namespace

tl::expected<std::string, std::string> check_xai_verification_url(const nlohmann::json& reply,
                                                                  std::string_view account_host) {
  auto candidate = verification_url_candidate(reply);
  if (!candidate) return tl::unexpected(candidate.error());
  auto parsed = url::Url::parse(*candidate);
  // The host must equal the account host exactly, so a subdomain fails. A URL without a port
  // counts as 443.
  bool passes = parsed && parsed->scheme() == "https" && parsed->host() == account_host &&
                parsed->port().value_or(443) == 443 && !parsed->has_credentials();
  if (!passes) return tl::unexpected(std::string("xAI returned an unsupported sign-in URL."));
  return parsed->href();
}

tl::expected<FlowStart, std::string> xai_start(const ProviderEndpoints& endpoints) {
  // The id goes into the device below, so the token polls use the one that requested the code even
  // if the setting changes meanwhile.
  std::string client_id = read_env_setting("QUENLIX_XAI_MODEL_OAUTH_CLIENT_ID").value_or(endpoints.xai_client_id);
  auto client = provider_http_client(endpoints.client);
  if (!client) return tl::unexpected(client.error());
  url::FormPairs form{{"client_id", client_id}, {"scope", std::string(xai_scope)}, {"referrer", "quenlix"}};
  auto response = post_form(*client, xai_url(endpoints, "/oauth2/device/code"), form);
  if (!response) return tl::unexpected(response.error());
  // A refusal ends the start at once, so the shared check suffices here; xai_finish has to read
  // error bodies itself.
  auto reply = check_provider_response(*response);
  if (!reply) return tl::unexpected(reply.error());

  auto url = check_xai_verification_url(*reply, endpoints.xai_account_host);
  if (!url) return tl::unexpected(url.error());
  auto user_code = require_string_field(*reply, "user_code");
  if (!user_code) return tl::unexpected(user_code.error());
  auto device_code = require_string_field(*reply, "device_code");
  if (!device_code) return tl::unexpected(device_code.error());

  // The lower bound of 1 second keeps a reported 0 from turning the polling into a busy loop.
  std::uint64_t interval = std::max<std::uint64_t>(json_count(*reply, "interval").value_or(default_interval), 1);
  auto expires_in = json_count(*reply, "expires_in");
  // A reported 3600 is cut to 1800, while a reply without a count gets 600.
  std::uint64_t lifetime = expires_in ? std::min(*expires_in, max_lifetime) : default_lifetime;
  XaiDevice device{std::move(client_id), std::move(*device_code), interval,
                   Clock::now() + provider_seconds(lifetime)};
  return FlowStart{std::move(device), std::move(*url), std::move(*user_code)};
}

PollVerdict xai_poll_verdict(long status, const nlohmann::json& reply) {
  // The verdict rests on the error code; the status appears just in the message for codes not
  // handled here.
  auto error = error_code(reply);
  if (error == "authorization_pending") return KeepPolling{};
  if (error == "slow_down") return KeepPolling{.slow_down = true};
  if (error == "access_denied") return std::string("xAI sign-in was not approved.");
  if (error == "expired_token") return std::string(expired_message);
  return fmt::format("xAI sign-in failed ({}). Try signing in again.", status);
}

tl::expected<ProviderOutcome, std::string> xai_finish(const ProviderAttempt& attempt, XaiDevice device,
                                                      const ProviderEndpoints& endpoints) {
  for (;;) {
    // Since the check precedes the wait, the last poll can go out slightly after the deadline.
    if (Clock::now() >= device.deadline) return tl::unexpected(std::string(expired_message));
    if (auto waited = wait_or_cancel(attempt, provider_seconds(device.interval)); !waited) {
      return tl::unexpected(waited.error());
    }
    auto client = provider_http_client(endpoints.client);
    if (!client) return tl::unexpected(client.error());
    url::FormPairs form{{"grant_type", std::string(device_grant)},
                        {"client_id", device.client_id},
                        {"device_code", device.device_code}};
    auto response = post_form(*client, xai_url(endpoints, "/oauth2/token"), form);
    if (!response) return tl::unexpected(response.error());
    // Pending approval arrives as a non-2xx reply with a JSON error, so the body is read whatever
    // the status and the status is judged afterwards.
    JsonReply reply = read_json_reply(*response);
    if (!reply.body) return tl::unexpected(std::string("xAI returned an unreadable sign-in response."));

    if (is_success(reply.status)) {
      // Cancellation during the request is caught here, before a record is built from the reply.
      if (attempt.is_canceled()) return tl::unexpected(std::string(canceled_message));
      // No client secret or quota project belongs to this sign-in, hence the two empty optionals;
      // the scope is the one that was requested.
      TokenRecordInput input{"xai", device.client_id, std::nullopt, std::nullopt, std::string(xai_scope)};
      // A reply that makes no valid record is a final failure, not a reason to poll again.
      auto record = build_token_record(input, *reply.body);
      if (!record) return tl::unexpected(record.error());
      return OAuthOutcome{"xai", std::move(*record)};
    }
    PollVerdict verdict = xai_poll_verdict(reply.status, *reply.body);
    if (auto* failure = std::get_if<std::string>(&verdict)) return tl::unexpected(std::move(*failure));
    // One slow_down raises an interval of 5 to 10, and later rounds keep it.
    if (std::get<KeepPolling>(verdict).slow_down) device.interval = saturating_add(device.interval, slow_down_step);
  }
}

}  // namespace tovi::provider_oauth
