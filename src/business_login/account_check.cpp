#include "business_login/account_check.h"

#include "business_login/account_reply.h"
#include "cloud_client/handshake.h"
#include "cloud_client/session_cookie.h"

namespace tovi::business_login {

namespace {

tl::unexpected<framework::Error> fail(std::string_view message) {
  return framework::fail(framework::ErrorCode::failed, std::string(message));
}

}  // namespace

framework::Result<void> verify_account_id(const net::BlockingClient& client, const url::Url& account_url,
                                          const std::optional<std::string>& session_cookie,
                                          const std::string& expected_account_id) {
  auto unverifiable = [] { return fail(account_unverifiable_message); };
  net::Request request;
  request.url = account_url;
  // A value with CR, LF or NUL is refused by the client before anything is sent.
  request.headers = {{"x-quenlix-account-id", expected_account_id}, {"Cookie", session_cookie.value_or("")}};
  auto response = client.send(request);
  if (!response) return unverifiable();
  if (response->status() >= 400 && response->status() <= 599) return unverifiable();
  auto body = response->read_body();
  if (!body) return unverifiable();
  switch (read_account_reply(*body, expected_account_id)) {
    case AccountReply::unreadable: return unverifiable();
    case AccountReply::other_account: return fail(account_switched_message);
    case AccountReply::expected_account: break;
  }
  return {};
}

framework::Result<std::optional<std::string>> check_business_account(
    const framework::Window& main_window, const url::Url& callback_url, const url::Url& account_url,
    const std::string& expected_account_id, const ClientFactory& client_factory) {
  auto cookie = cloud_client::read_session_cookie(main_window, callback_url);
  auto client = client_factory();
  if (!client) return tl::unexpected(client.error());
  auto verified = verify_account_id(*client, account_url, cookie, expected_account_id);
  if (!verified) return tl::unexpected(verified.error());
  return cookie;
}

framework::Result<net::BlockingClient> business_http_client() {
  auto client = net::cloud_http_client();
  if (!client) return fail(cloud_client::connection_failure_message);
  return std::move(*client);
}

}  // namespace tovi::business_login
