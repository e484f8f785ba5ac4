#include "business_login/business_session.h"

#include <nlohmann/json.hpp>

#include <array>

#include "framework/outside_json.h"
#include "logging/log.h"

namespace tovi::business_login {

namespace {

using nlohmann::json;

// Reads only whether the top-level object holds "code" exactly once, as a string.
class RefusalReader final : public json::json_sax_t {
 public:
  std::optional<std::string> code() const { return codes_ == 1 && is_string_ ? code_ : std::nullopt; }

  bool null() override { return scalar(false); }
  bool boolean(bool) override { return scalar(false); }
  bool number_integer(number_integer_t) override { return scalar(false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(false); }
  bool string(string_t& text) override {
    if (at_code_) code_ = text;
    return scalar(true);
  }
  bool binary(binary_t&) override { return scalar(false); }
  bool start_object(std::size_t) override {
    mark(false);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    at_code_ = depth_ == 1 && name == "code";
    if (at_code_) ++codes_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) top_is_object_ = false;
    mark(false);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool top_is_object() const { return top_is_object_; }

 private:
  bool scalar(bool is_string) {
    if (depth_ == 0) top_is_object_ = false;
    mark(is_string);
    return true;
  }
  // The value that follows the key "code".
  void mark(bool is_string) {
    if (!at_code_) return;
    is_string_ = is_string;
    at_code_ = false;
  }

  int depth_ = 0;
  bool at_code_ = false;
  int codes_ = 0;
  bool is_string_ = false;
  bool top_is_object_ = true;
  std::optional<std::string> code_;
};

struct RefusalEntry {
  std::string_view code;
  std::string_view message;
};

constexpr std::array<RefusalEntry, 6> refusal_table{{
    {"copy_site", "副本需要登录另一家店铺，请使用其他店铺的商家账号。"},
    {"challenge_site", "商家与这台 Bot 已绑定的店铺不一致，请使用对应的商家账号。"},
    {"grant_changed", "merchant_permission:grant_changed"},
    {"merchant_read_required", "merchant_permission:merchant_read_required"},
    {"copy_read_required", "merchant_permission:copy_read_required"},
    {"cap_transport", not_accepted_message},
}};

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string business_session_body(const MerchantLoginWatch& watch, const std::string& token,
                                  const std::string& site, const std::string& channel) {
  // nlohmann::json keeps object members in a std::map: ascending byte order.
  json body = json::object();
  body["version"] = watch.version;
  body["token"] = token;
  body["siteId"] = site;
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

std::optional<std::string> refusal_code(std::string_view body) {
  RefusalReader reader;
  if (!framework::sax_parse_outside(body, reader)) return std::nullopt;
  if (!reader.top_is_object()) return std::nullopt;
  return reader.code();
}

RefusalReason merchant_refusal_reason(const std::optional<std::string>& code) {
  if (code) {
    for (const auto& entry : refusal_table)
      if (entry.code == *code) return {entry.code, entry.message};
  }
  return {"other", not_accepted_message};
}

WatchResult callback_outcome(long status, const std::optional<std::string>& body) {
  if (status >= 200 && status <= 299) {
    logging::info(logging::target::business_login, "[merchant-login] callback status={}", status);
    return status != 202;
  }
  RefusalReason reason = merchant_refusal_reason(body ? refusal_code(*body) : std::nullopt);
  logging::warn(logging::target::business_login, "[merchant-login] callback status={} reason={}", status,
                reason.log_reason);
  return tl::unexpected(std::string(reason.message));
}

std::string merchant_callback_error(const net::Error& error) {
  logging::warn(logging::target::business_login, "[merchant-login] callback failed connect={} timeout={}",
                error.kind == net::ErrorKind::connect, error.kind == net::ErrorKind::timeout);
  return std::string(callback_failed_message);
}

std::optional<WatchResult> send_business_session(const MerchantLoginWatch& watch, WatchProbe& probe,
                                                 const std::string& token, const std::string& site,
                                                 const url::Url& page, std::chrono::milliseconds time_limit) {
  if (probe.session_cookie() != watch.session_cookie)
    return WatchResult(tl::unexpected(std::string(account_switched_message)));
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
  if (!callback_client) return WatchResult(tl::unexpected(merchant_callback_error(callback_client.error())));

  net::Request request;
  request.method = "POST";
  request.url = watch.callback_url;
  request.headers = business_session_headers(watch);
  request.body = std::move(body);
  auto response = callback_client->send(request);
  if (!response) return WatchResult(tl::unexpected(merchant_callback_error(response.error())));
  const long status = response->status();
  std::optional<std::string> reply;
  if (status < 200 || status > 299) {
    auto read = response->read_body();
    if (read) {
      reply = std::move(*read);
    } else if (read.error().kind == net::ErrorKind::timeout) {
      return WatchResult(tl::unexpected(merchant_callback_error(read.error())));
    }
  }
  return callback_outcome(status, reply);
}

}  // namespace tovi::business_login
