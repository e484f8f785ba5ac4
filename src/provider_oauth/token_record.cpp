/*
 * Builds the credential from a provider's token reply and writes it as JSON. build_token_record
 * settles the lifetime first, then reads the clock, then requires both tokens, so the first
 * problem in that order is the one reported. The arithmetic on the lifetime saturates, since the
 * number comes from the provider.
 */
#include "provider_oauth/token_record.h"

#include <limits>

#include "provider_oauth/attempt.h"
#include "provider_oauth/provider_reply.h"
#include "provider_oauth/random_token.h"

namespace tovi::provider_oauth {

using framework::ErrorCode;
using framework::fail;

namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t xai_default_lifetime_seconds = 3600;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The division tests for overflow before multiplying. With b = 1000, an a above
  // 18446744073709551 gives the maximum instead of wrapping to a small number.
  return b != 0 && a > saturated / b ? saturated : a * b;
}

}  // namespace

nlohmann::ordered_json to_json(const ProviderTokenRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  out["version"] = record.version;
  out["sessionId"] = record.session_id;
  out["provider"] = record.provider;
  out["clientId"] = record.client_id;
  if (record.client_secret) out["clientSecret"] = *record.client_secret;
  out["accessToken"] = record.access_token;
  out["refreshToken"] = record.refresh_token;
  out["expiresAt"] = record.expires_at;
  out["scope"] = record.scope;
  if (record.quota_project) out["quotaProject"] = *record.quota_project;
  out["proxyToken"] = record.proxy_token;
  return out;
}

framework::Result<ProviderTokenRecord> build_token_record(const TokenRecordInput& input, const nlohmann::json& reply) {
  return build_token_record(input, reply, std::chrono::system_clock::now());
}

framework::Result<ProviderTokenRecord> build_token_record(const TokenRecordInput& input, const nlohmann::json& reply,
                                                          std::chrono::system_clock::time_point now) {
  std::optional<std::uint64_t> expires_in = json_count(reply, "expires_in");
  // A lifetime of 0 is treated like a missing one. An empty optional does not equal 0, so this
  // line leaves it alone.
  if (expires_in == 0) expires_in.reset();
  if (!expires_in) {
    if (input.provider != "xai") return fail(ErrorCode::failed, "The provider did not return a token expiry.");
    expires_in = xai_default_lifetime_seconds;
  }

  auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return fail(ErrorCode::failed, "the system clock is set before 1970");
  // Splitting off whole seconds keeps the nanosecond part below one second. A reading of 1.5 s
  // gives 1 * 1000 + 500000000 / 1000000 = 1500 ms; fractions of a millisecond are dropped.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  std::uint64_t now_ms = static_cast<std::uint64_t>(seconds.count()) * 1000 +
                         static_cast<std::uint64_t>(nanos.count()) / 1000000;

  ProviderTokenRecord record;
  record.session_id = random_token();
  auto access = require_string_field(reply, "access_token");
  if (!access) return tl::unexpected(access.error());
  auto refresh = require_string_field(reply, "refresh_token");
  if (!refresh) return tl::unexpected(refresh.error());
  record.access_token = std::move(*access);
  record.refresh_token = std::move(*refresh);
  // With now_ms 1700000000000 and a lifetime of 3600 s this is 1700003600000. A huge lifetime ends
  // at the largest value, not in the past.
  record.expires_at = saturating_add(now_ms, saturating_mul(*expires_in, 1000));
  // The requested scope stands in only when the reply has no string scope; an empty string from
  // the provider is kept.
  record.scope = json_string(reply, "scope").value_or(input.requested_scope);
  record.proxy_token = random_token();
  record.provider = input.provider;
  record.client_id = input.client_id;
  record.client_secret = input.client_secret;
  record.quota_project = input.quota_project;
  return record;
}

}  // namespace tovi::provider_oauth
