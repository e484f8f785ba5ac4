/*
 * Runs a device sign-in in two steps: the first requests a device code and returns what the user
 * needs to see along with an XaiDevice, and the second polls with that XaiDevice until a token, a
 * failure, a cancel or the deadline ends the loop. Client id, device code, interval and deadline
 * travel in the XaiDevice, so the polls use the client id the code was issued to.
 */
#include "provider_oauth/xai.h"

#include "provider_oauth/env_setting.h"
#include "provider_oauth/provider_http.h"
#include "provider_oauth/xai_reply.h"

namespace tovi::provider_oauth {

using framework::ErrorCode;
using framework::fail;

namespace {

constexpr std::string_view device_grant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::uint64_t slow_down_step = 5;

std::string xai_url(const ProviderEndpoints& endpoints, std::string_view path) {
  return endpoints.xai_auth_origin + std::string(path);
}

}  // namespace

framework::Result<FlowStart> xai_start(const ProviderEndpoints& endpoints) {
  // The environment setting wins over the endpoint's built-in client id.
  std::string client_id = read_env_setting("QUENLIX_XAI_MODEL_OAUTH_CLIENT_ID").value_or(endpoints.xai_client_id);
  auto client = provider_http_client(endpoints.client);
  if (!client) return tl::unexpected(client.error());
  url::FormPairs form{{"client_id", client_id}, {"scope", std::string(xai_scope)}, {"referrer", "quenlix"}};
  auto response = post_form(*client, xai_url(endpoints, "/oauth2/device/code"), form);
  if (!response) return tl::unexpected(response.error());
  auto reply = check_provider_response(*response);
  if (!reply) return tl::unexpected(reply.error());

  auto grant = read_xai_device_grant(*reply, endpoints.xai_account_host);
  if (!grant) return tl::unexpected(grant.error());
  // The deadline is fixed here, so time that passes before xai_finish starts counts against the
  // lifetime. Moving client_id is fine at this point because the form holds its own copy.
  XaiDevice device{std::move(client_id), std::move(grant->device_code), grant->interval,
                   Clock::now() + provider_seconds(grant->lifetime)};
  return FlowStart{std::move(device), std::move(grant->url), std::move(grant->user_code)};
}

framework::Result<ProviderOutcome> xai_finish(const ProviderAttempt& attempt, XaiDevice device,
                                              const ProviderEndpoints& endpoints) {
  for (;;) {
    if (Clock::now() >= device.deadline) return fail(ErrorCode::failed, std::string(xai_expired_message));
    // The wait precedes every poll, the first included, so the server's interval is kept from the
    // start.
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
    // The body is read whatever the status, since pending and slow_down replies are not successes
    // and still have to reach the verdict below.
    JsonReply reply = read_json_reply(*response);
    if (!reply.body) return fail(ErrorCode::failed, "xAI returned an unreadable sign-in response.");

    if (is_success(reply.status)) {
      // A cancel can arrive while the request is in flight; without this check a canceled attempt
      // would still produce a token record.
      if (attempt.is_canceled()) return fail(ErrorCode::failed, std::string(canceled_message));
      TokenRecordInput input{"xai", device.client_id, std::nullopt, std::nullopt, std::string(xai_scope)};
      auto record = build_token_record(input, *reply.body);
      if (!record) return tl::unexpected(record.error());
      return OAuthOutcome{"xai", std::move(*record)};
    }
    PollVerdict verdict = xai_poll_verdict(reply.status, *reply.body);
    if (auto* failure = std::get_if<std::string>(&verdict)) return fail(ErrorCode::failed, std::move(*failure));
    // The increase lasts for the rest of the loop: an interval of 5 becomes 10 after one slow_down
    // and 15 after a second, and a plain pending reply does not lower it.
    if (std::get<KeepPolling>(verdict).slow_down) device.interval = saturating_add(device.interval, slow_down_step);
  }
}

}  // namespace tovi::provider_oauth
