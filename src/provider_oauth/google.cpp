#include "provider_oauth/google.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>
#include <variant>

#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "provider_oauth/env_setting.h"
#include "provider_oauth/loopback_request.h"
#include "provider_oauth/provider_http.h"
#include "provider_oauth/random_token.h"
#include "url/url.h"

namespace tovi::provider_oauth {

using framework::ErrorCode;
using framework::fail;

namespace {

// Bounds only the wait for the browser; the token request afterwards has the HTTP client's own
// limit.
constexpr auto finish_time_limit = std::chrono::seconds(600);
// The listener is non-blocking, so without this pause the wait would spin. It also goes to
// wait_or_cancel, so a cancel need not wait for the next accept.
constexpr auto accept_pause = std::chrono::milliseconds(100);
constexpr auto read_time_limit = std::chrono::seconds(2);
constexpr std::size_t request_buffer_size = 8192;

// How one browser connection ended.
struct KeepWaiting {};
struct GotCode {
  std::string code;
};
using CallbackResult = std::variant<KeepWaiting, GotCode, framework::Error>;

// The first line of the request, read within the read time limit; none when the peer
// closed, stayed silent, sent a line too long for the buffer, or the socket failed.
std::optional<std::string> read_request_line(int fd) {
  if (!set_blocking(fd)) return std::nullopt;
  const auto deadline = Clock::now() + read_time_limit;
  std::array<char, request_buffer_size> buffer{};
  std::size_t received = 0;
  while (received < buffer.size()) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero() || !set_receive_timeout(fd, left)) return std::nullopt;
    auto n = receive_some(fd, buffer.data() + received, buffer.size() - received);
    if (!n || *n == 0) return std::nullopt;
    received += *n;
    if (auto line = request_line(std::string_view(buffer.data(), received))) return line;
  }
  return std::nullopt;
}

// Any local program can connect to the port (a port scan, a stray client), so only this
// sign-in's own callback may end it; every other connection is answered or just closed.
CallbackResult handle_connection(int fd, std::string_view expected_state) {
  auto line = read_request_line(fd);
  if (!line) return KeepWaiting{};
  CallbackRequest request = read_callback(*line, expected_state);
  if (std::holds_alternative<NotTheCallback>(request)) {
    (void)send_all(fd, invalid_callback_reply);
    return KeepWaiting{};
  }
  if (auto* denied = std::get_if<CallbackDenied>(&request)) {
    (void)send_all(fd, not_approved_reply);
    return framework::Error{ErrorCode::failed, fmt::format("Google sign-in was not approved: {}", denied->error)};
  }
  if (std::holds_alternative<CallbackWithoutCode>(request)) {
    return framework::Error{ErrorCode::failed, "Google did not return an authorization code."};
  }
  if (auto sent = send_all(fd, code_received_reply); !sent) return sent.error();
  return GotCode{std::move(std::get<CallbackCode>(request).code)};
}

// Waits for the browser's redirect until the deadline: the authorization code.
framework::Result<std::string> wait_for_code(const ProviderAttempt& attempt, const GoogleLoopback& loopback) {
  const auto deadline = Clock::now() + finish_time_limit;
  for (;;) {
    if (attempt.is_canceled()) return fail(ErrorCode::failed, std::string(canceled_message));
    if (Clock::now() >= deadline) return fail(ErrorCode::failed, "Google sign-in timed out. Try signing in again.");
    auto connection = loopback.listener.accept();
    if (!connection) return tl::unexpected(connection.error());
    if (!*connection) {
      if (auto waited = wait_or_cancel(attempt, accept_pause); !waited) return tl::unexpected(waited.error());
      continue;
    }
    CallbackResult result = handle_connection((*connection)->get(), loopback.state);
    if (auto* failure = std::get_if<framework::Error>(&result)) return tl::unexpected(std::move(*failure));
    if (auto* got = std::get_if<GotCode>(&result)) return std::move(got->code);
  }
}

}  // namespace

// The 32 digest bytes become 43 characters. Only this hash goes into the browser's URL; the
// verifier itself is first sent with the token request, which lets Google tie the two together.
std::string code_challenge(std::string_view verifier) {
  auto digest = crypto::sha256(verifier);
  return crypto::base64url_encode(digest);
}

framework::Result<FlowStart> google_start(const ProviderEndpoints& endpoints) {
  auto client_id = read_env_setting("QUENLIX_GOOGLE_MODEL_OAUTH_CLIENT_ID");
  if (!client_id) {
    return fail(ErrorCode::failed,
                "Google sign-in needs this vuvavoz build's registered desktop OAuth client. Use an API key until it is "
                "configured.");
  }
  auto quota_project = read_env_setting("QUENLIX_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT");
  if (!quota_project) {
    return fail(ErrorCode::failed, "Google sign-in needs a Google Cloud quota project with the Gemini API enabled.");
  }
  auto client_secret = read_env_setting("QUENLIX_GOOGLE_MODEL_OAUTH_CLIENT_SECRET");
  auto listener = LoopbackListener::bind();
  if (!listener) return tl::unexpected(listener.error());

  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/oauth/callback", listener->port());
  std::string verifier = random_token();
  std::string state = random_token();
  url::FormPairs query{{"client_id", *client_id},
                       {"redirect_uri", redirect_uri},
                       {"response_type", "code"},
                       {"scope", std::string(google_scope)},
                       {"access_type", "offline"},
                       {"prompt", "consent"},
                       {"state", state},
                       {"code_challenge", code_challenge(verifier)},
                       {"code_challenge_method", "S256"}};
  auto url = url::Url::parse(endpoints.google_auth_endpoint + "?" + url::form_urlencode(query));
  if (!url) return fail(ErrorCode::failed, "invalid request: the authorization endpoint is not a URL");

  GoogleLoopback loopback{std::move(*listener), std::move(verifier), std::move(state), std::move(redirect_uri),
                          std::move(*client_id), std::move(*quota_project), std::move(client_secret)};
  return FlowStart{std::move(loopback), url->href(), std::nullopt};
}

framework::Result<ProviderOutcome> google_finish(const ProviderAttempt& attempt, GoogleLoopback loopback,
                                                 const ProviderEndpoints& endpoints) {
  auto code = wait_for_code(attempt, loopback);
  if (!code) return tl::unexpected(code.error());

  auto client = provider_http_client(endpoints.client);
  if (!client) return tl::unexpected(client.error());
  url::FormPairs form{{"client_id", loopback.client_id},
                      {"code", *code},
                      {"code_verifier", loopback.code_verifier},
                      {"redirect_uri", loopback.redirect_uri},
                      {"grant_type", "authorization_code"}};
  if (loopback.client_secret) form.emplace_back("client_secret", *loopback.client_secret);
  auto response = post_form(*client, endpoints.google_token_endpoint, form);
  if (!response) return tl::unexpected(response.error());
  auto reply = check_provider_response(*response);
  if (!reply) return tl::unexpected(reply.error());

  loopback.listener.close();
  if (attempt.is_canceled()) return fail(ErrorCode::failed, std::string(canceled_message));
  TokenRecordInput input{"google", loopback.client_id, loopback.client_secret, loopback.quota_project,
                         std::string(google_scope)};
  auto record = build_token_record(input, *reply);
  if (!record) return tl::unexpected(record.error());
  return OAuthOutcome{"google", std::move(*record)};
}

}  // namespace tovi::provider_oauth
