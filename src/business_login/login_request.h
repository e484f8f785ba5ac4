#pragma once

// The request rules of authorize_business: the argument limits, the login window's label
// and the login page. All pure; none of them logs.

#include <optional>
#include <string>
#include <string_view>

#include "business_login/commands.h"
#include "framework/error.h"
#include "url/url.h"

namespace tovi::business_login {

// The login page of one merchant login, shared read-only by the command, the navigation
// hook and the watcher.
struct LoginTarget {
  url::Url login_page;
  bool is_default_page = false;  // the built-in page on the merchant host, not the service's
};

inline constexpr std::string_view default_login_label = "business-login";
inline constexpr std::string_view invalid_request_id_message = "商家登录请求标识无效。";
inline constexpr std::string_view invalid_site_message = "业务登录连接或站点无效。";
inline constexpr std::string_view invalid_bot_request_message = "Bot 商家登录请求无效。";
inline constexpr std::string_view invalid_login_url_message = "业务服务未提供有效的商家登录地址，请稍后重试。";

// 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool is_uuid_text(std::string_view text);

// "business-login", "business-login-<challengeId>" or "business-login-local-<requestId>".
framework::Result<std::string> business_login_label(const std::optional<std::string>& challenge_id,
                                                    const std::optional<std::string>& request_id);

// The service's loginUrl when there is a bot, else the built-in page (with ?siteId=...).
framework::Result<LoginTarget> merchant_login_url(bool has_bot, const std::optional<std::string>& login_url,
                                                  const std::optional<std::string>& site_id);

// https on port 443, no credentials, a dotted host that is not *.local or *.localhost.
bool is_public_https_url(const url::Url& target);

// 1 to 16 ASCII digits, the first not "0".
bool is_valid_site_id(std::string_view text);

// A given botId of 0 or more than 200 bytes, or holding a C0/C1 control character.
bool is_invalid_bot_id(const std::optional<std::string>& bot_id);

bool has_invalid_server_id_char(std::string_view text);

// The argument rules of a login or cancel call (the site, the server, the bot pairing,
// the ids), in the command's order; the window label when all hold.
framework::Result<std::string> check_login_request(const AuthorizeBusinessArgs& args);

}  // namespace tovi::business_login
