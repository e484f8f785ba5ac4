// The providers' replies on any bytes, under a status that the first byte picks: the
// shared reply check, xAI's and Unbiased AI's device authorization and poll replies, and
// the token records of xAI and Google. A sign-in URL that passes is on the provider's own
// host, codes are never empty, and a token record holds both tokens and an expiry no
// earlier than now.

#include <chrono>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "provider_oauth/provider_reply.h"
#include "provider_oauth/token_record.h"
#include "provider_oauth/unbiased_reply.h"
#include "provider_oauth/xai_reply.h"
#include "url/url.h"

namespace {

using namespace tovi::provider_oauth;

constexpr long statuses[] = {200, 201, 204, 302, 400, 401, 403, 428, 429, 500, 503};
constexpr std::string_view account_host = "accounts.xai.example";
constexpr std::string_view platform_host = "platform.unbiased.example";
constexpr std::string_view platform_url = "https://platform.unbiased.example";
constexpr std::uint64_t now_ms = 1'800'000'000'000;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void check_grant(const DeviceGrant& grant, std::string_view host) {
  auto url = tovi::url::Url::parse(grant.url);
  check(url && url->scheme() == "https" && url->host() == host && !url->port() && !url->has_credentials());
  check(!grant.user_code.empty() && !grant.device_code.empty());
  check(grant.interval >= 1 && grant.lifetime <= 1800);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const long status = statuses[data[0] % std::size(statuses)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  JsonReply reply = json_reply(status, body);
  check(check_provider_reply(reply).has_value() == (reply.body && is_success(status)));
  if (!reply.body) return 0;
  const nlohmann::json& value = *reply.body;

  (void)xai_poll_verdict(status, value);
  (void)unbiased_poll_verdict(status, value);
  (void)unbiased_start_refusal(status, value);
  if (auto grant = read_xai_device_grant(value, account_host)) check_grant(*grant, account_host);
  if (auto grant = read_unbiased_device_grant(value, platform_url)) check_grant(*grant, platform_host);

  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms));
  auto google = build_token_record({"google", "client", "secret", "quota", "scope"}, value, now);
  auto xai = build_token_record({"xai", "client", std::nullopt, std::nullopt, "scope"}, value, now);
  if (google) check(xai && xai->expires_at == google->expires_at);  // only xAI has a default expiry
  if (xai) {
    check(!xai->access_token.empty() && !xai->refresh_token.empty() && xai->expires_at > now_ms);
    (void)to_json(*xai).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
