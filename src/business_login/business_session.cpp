#include "business_login/business_session.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"

namespace tovi::business_login {

namespace {

using nlohmann::json;

// Bytes that are not valid UTF-8 become the replacement character, where the default handler would
// throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string business_session_body(const MerchantLoginWatch& watch, const std::string& token,
                                  const std::string& site, const std::string& channel) {
  // nlohmann::json keeps object members in a std::map: ascending byte order.
  json body = json::object();
  body["version"] = watch.version;
  body["token"] = token;
  body["siteId"] = site;
  // Both ids go or neither: with a bot_id alone the body holds just siteId, token, toviClient and
  // version.
  if (watch.bot_id && watch.challenge_id) {
    body["botId"] = *watch.bot_id;
    body["challengeId"] = *watch.challenge_id;
  }
  body["toviClient"] = json{{"channel", channel}, {"type", "desktop"}};
  return dump(body);
}

std::vector<net::Header> business_session_headers(const MerchantLoginWatch& watch) {
  // An empty cookie value still goes out: the client sends it in the form libcurl keeps.
  return {{"x-quenlix-account-id", watch.account_id},
          {"origin", watch.cloud_base.origin().serialize()},
          {"cookie", watch.session_cookie.value_or("")},
          {"content-type", "application/json"}};
}

WatchResult callback_outcome(long status, const std::optional<std::string>& body) {
  if (status >= 200 && status <= 299) {
    logging::info(logging::target::business_login, "[merchant-login] callback status={}", status);
    return status != 202;
  }
  RefusalReason reason = merchant_refusal_reason(body ? refusal_code(*body) : std::nullopt);
  logging::warn(logging::target::business_login, "[merchant-login] callback status={} reason={}", status,
                reason.log_reason);
  return framework::fail(framework::ErrorCode::failed, std::string(reason.message));
}

tl::unexpected<framework::Error> merchant_callback_error(const net::Error& error) {
  logging::warn(logging::target::business_login, "[merchant-login] callback failed connect={} timeout={}",
                error.kind == net::ErrorKind::connect, error.kind == net::ErrorKind::timeout);
  return framework::fail(framework::ErrorCode::failed, std::string(callback_failed_message));
}

std::optional<WatchResult> send_business_session(const MerchantLoginWatch& watch, WatchProbe& probe,
                                                 const std::string& token, const std::string& site,
                                                 const url::Url& page, std::chrono::milliseconds time_limit) {
  if (probe.session_cookie() != watch.session_cookie)
    return WatchResult(framework::fail(framework::ErrorCode::failed, std::string(account_switched_message)));
  // The URL check first as well: a retry after the page moved would otherwise open (and
  // keep) a channel that no request carries.
  auto unchanged = [&] {
    auto current = read_login_window_url(probe, watch.page_state, *watch.target);
    return current && current->href() == page.href();
  };
  if (!unchanged()) return std::nullopt;

  auto channel = watch.channel_opener(watch.main_window);
  if (!channel) {
    logging::warn(logging::target::business_login, "[merchant-login] desktop channel setup failed");
    return WatchResult(tl::unexpected(channel.error()));
  }
  std::string body = business_session_body(watch, token, site, *channel);
  if (watch.cancel_token->is_cancelled()) return WatchResult(false);
  if (!unchanged()) return std::nullopt;

  logging::info(logging::target::business_login, "[merchant-login] callback sending");
  auto client = watch.client_factory();
  if (!client) return WatchResult(tl::unexpected(client.error()));
  // The whole exchange, reply and body together, gets the time limit instead of the cloud
  // client's 10 s for each.
  net::ClientOptions options = client->options();
  options.reply_timeout = time_limit;
  options.body_timeout = time_limit;
  options.total_timeout = time_limit;
  auto callback_client = net::BlockingClient::create(std::move(options));
  if (!callback_client) return WatchResult(merchant_callback_error(callback_client.error()));

  net::Request request;
  request.method = "POST";
  request.url = watch.callback_url;
  request.headers = business_session_headers(watch);
  request.body = std::move(body);
  auto response = callback_client->send(request);
  if (!response) return WatchResult(merchant_callback_error(response.error()));
  const long status = response->status();
  std::optional<std::string> reply;
  if (status < 200 || status > 299) {
    auto read = response->read_body();
    if (read) {
      reply = std::move(*read);
    } else if (read.error().kind == net::ErrorKind::timeout) {
      return WatchResult(merchant_callback_error(read.error()));
    }
  }
  return callback_outcome(status, reply);
}

}  // namespace tovi::business_login
