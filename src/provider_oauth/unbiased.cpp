/*
 * Signs in with a device code: unbiased_start asks the platform for the codes and the URL the user
 * opens, and unbiased_finish polls the token endpoint until there is a token, a failure, a cancel
 * or the deadline. The UnbiasedDevice carries the client id, platform URL, interval and deadline
 * from one to the other, so both steps talk to the same platform even if the environment changes
 * in between. Errors from the HTTP layer are replaced by messages meant for the user.
 */
#include "provider_oauth/unbiased.h"

#include <fmt/format.h>

#include "provider_oauth/env_setting.h"
#include "provider_oauth/provider_http.h"
#include "provider_oauth/unbiased_reply.h"
#include "url/url.h"

namespace tovi::provider_oauth {

using framework::ErrorCode;
using framework::fail;

namespace {

constexpr std::string_view device_grant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::uint64_t slow_down_step = 5;

// Plain http is the platform's own choice when its URL says so.
bool allows_http(std::string_view platform_url) {
  // A URL that does not parse counts as not http; post_form then reports the bad address.
  auto parsed = url::Url::parse(platform_url);
  return parsed && parsed->scheme() == "http";
}

}  // namespace

std::string unbiased_platform_url(const ProviderEndpoints& endpoints) {
  auto configured = read_env_setting("QUENLIX_UNBIASED_PLATFORM_URL");
  if (!configured) return endpoints.unbiased_platform_origin;
  std::string value = std::move(*configured);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

framework::Result<FlowStart> unbiased_start(const ProviderEndpoints& endpoints) {
  std::string client_id = read_env_setting("QUENLIX_UNBIASED_OAUTH_CLIENT_ID").value_or(endpoints.unbiased_client_id);
  std::string platform_url = unbiased_platform_url(endpoints);
  auto client = provider_http_client(endpoints.client, allows_http(platform_url));
  if (!client) return tl::unexpected(client.error());
  url::FormPairs form{{"client_id", client_id}, {"device_name", "Desktop"}};
  auto response = post_form(*client, fmt::format("{}/api/oauth/device_authorization", platform_url), form);
  if (!response) {
    // This text covers every post_form failure, including a configured platform URL that does not
    // parse.
    return fail(ErrorCode::failed,
                "Could not reach Unbiased AI to start sign-in. Check your connection and try again.");
  }
  JsonReply reply = read_json_reply(*response);
  if (!reply.body) return fail(ErrorCode::failed, "Unbiased AI returned an unreadable sign-in response.");
  if (!is_success(reply.status)) return fail(ErrorCode::failed, unbiased_start_refusal(reply.status, *reply.body));

  auto grant = read_unbiased_device_grant(*reply.body, platform_url);
  if (!grant) return tl::unexpected(grant.error());
  // The form above holds its own copy of client_id, and platform_url was last needed for reading
  // the grant, so both can be moved here. The deadline counts from the arrival of the reply, not
  // from the request.
  UnbiasedDevice device{std::move(client_id), std::move(grant->device_code), std::move(platform_url), grant->interval,
                        Clock::now() + provider_seconds(grant->lifetime)};
  return FlowStart{std::move(device), std::move(grant->url), std::move(grant->user_code)};
}

framework::Result<ProviderOutcome> unbiased_finish(const ProviderAttempt& attempt, UnbiasedDevice device,
                                                   const ProviderEndpoints& endpoints) {
  for (;;) {
    // The deadline is tested once a round, before the wait. A poll may therefore start shortly
    // after it: with 1 s left and an interval of 5 s, about 4 s later.
    if (Clock::now() >= device.deadline) return fail(ErrorCode::failed, std::string(unbiased_expired_message));
    // The wait comes before the first poll too, since the user needs time to approve and the
    // provider sets the least gap between polls. A cancel ends the loop here with an error.
    if (auto waited = wait_or_cancel(attempt, provider_seconds(device.interval)); !waited) {
      return tl::unexpected(waited.error());
    }
    auto client = provider_http_client(endpoints.client, allows_http(device.platform_url));
    if (!client) return tl::unexpected(client.error());
    url::FormPairs form{{"grant_type", std::string(device_grant)},
                        {"device_code", device.device_code},
                        {"client_id", device.client_id}};
    auto response = post_form(*client, fmt::format("{}/api/oauth/token", device.platform_url), form);
    if (!response) {
      return fail(ErrorCode::failed, "Lost the connection to Unbiased AI while waiting for approval. Sign in again.");
    }
    JsonReply reply = read_json_reply(*response);
    if (!reply.body) {
      return fail(ErrorCode::failed, "Unbiased AI returned an unreadable sign-in response. Sign in again.");
    }
    if (is_success(reply.status)) {
      auto token = json_string(*reply.body, "access_token");
      if (!token || token->empty()) {
        return fail(ErrorCode::failed, "Unbiased AI returned an incomplete sign-in response. Sign in again.");
      }
      // A cancel may have arrived while the request was under way; without this check a canceled
      // sign-in would still hand out its key.
      if (attempt.is_canceled()) return fail(ErrorCode::failed, std::string(canceled_message));
      return ApiKeyOutcome{"unbiased", std::move(*token)};
    }
    PollVerdict verdict = unbiased_poll_verdict(reply.status, *reply.body);
    if (auto* failure = std::get_if<std::string>(&verdict)) return fail(ErrorCode::failed, std::move(*failure));
    // device is this call's own copy, so the longer interval holds for all later rounds: 5 s
    // becomes 10 s, then 15 s after a second slow_down. The saturating sum keeps a huge interval
    // from wrapping to a short one.
    if (std::get<KeepPolling>(verdict).slow_down) device.interval = saturating_add(device.interval, slow_down_step);
  }
}

}  // namespace tovi::provider_oauth
