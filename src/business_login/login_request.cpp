#include "business_login/login_request.h"

#include <tovi/build_config.h>

#include <algorithm>

#include "framework/window/navigation_rule.h"

namespace tovi::business_login {

namespace {

constexpr std::size_t max_server_id_bytes = 160;
constexpr std::size_t max_bot_id_bytes = 200;
constexpr std::size_t max_login_url_bytes = 4096;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// U+0000-U+001F and U+007F are single bytes; U+0080-U+009F are C2 80 to C2 9F.
bool has_control_character(std::string_view text) {
  // In UTF-8 the byte C2 only leads a two-byte character, so U+0085 (C2 85) is caught while "é"
  // (C3 A9) passes. The test of i + 1 keeps a text ending in C2 from being read past its end.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

tl::unexpected<framework::Error> fail(std::string_view message) {
  return framework::fail(framework::ErrorCode::failed, std::string(message));
}

}  // namespace

// Only the layout is checked; the version and variant digits may hold any hexadecimal value.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

framework::Result<std::string> business_login_label(const std::optional<std::string>& challenge_id,
                                                    const std::optional<std::string>& request_id) {
  if (!challenge_id && !request_id) return std::string(default_login_label);
  if (challenge_id && request_id) return fail(invalid_request_id_message);
  const std::string& id = challenge_id ? *challenge_id : *request_id;
  if (!is_uuid_text(id)) return fail(invalid_request_id_message);
  return std::string(challenge_id ? "business-login-" : "business-login-local-") + id;
}

framework::Result<LoginTarget> merchant_login_url(bool has_bot, const std::optional<std::string>& login_url,
                                                  const std::optional<std::string>& site_id) {
  if (has_bot) {
    if (!login_url || login_url->size() > max_login_url_bytes) return fail(invalid_login_url_message);
    auto parsed = url::Url::parse(*login_url);
    if (!parsed || !is_public_https_url(*parsed)) return fail(invalid_login_url_message);
    return LoginTarget{std::move(*parsed), false};
  }
  std::string page = "https://" + std::string(build::merchant_login_host) + "/sup/login.jsp";
  if (site_id) page += "?" + url::form_urlencode({{"siteId", *site_id}});
  auto parsed = url::Url::parse(page);
  if (!parsed) return fail(invalid_login_url_message);
  return LoginTarget{std::move(*parsed), true};
}

// The login windows' navigation rule applies the same test in the web process.
bool is_public_https_url(const url::Url& target) { return framework::is_public_https_url(target); }

// One spelling per number: "7" passes, while "07" and "0" do not.
bool is_valid_site_id(std::string_view text) {
  return !text.empty() && text.size() <= 16 && text.front() != '0' && std::all_of(text.begin(), text.end(), is_digit);
}

bool is_invalid_bot_id(const std::optional<std::string>& bot_id) {
  if (!bot_id) return false;
  return bot_id->empty() || bot_id->size() > max_bot_id_bytes || has_control_character(*bot_id);
}

bool has_invalid_server_id_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return !(is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-');
  });
}

framework::Result<std::string> check_login_request(const AuthorizeBusinessArgs& args) {
  if (!args.bot_id && !args.site_id) return fail(invalid_site_message);
  if (args.site_id && !is_valid_site_id(*args.site_id)) return fail(invalid_site_message);
  if ((args.server_id.empty() && !args.cancel) || args.server_id.size() > max_server_id_bytes ||
      has_invalid_server_id_char(args.server_id))
    return fail(invalid_site_message);
  if (args.bot_id.has_value() != args.challenge_id.has_value() || is_invalid_bot_id(args.bot_id))
    return fail(invalid_bot_request_message);
  return business_login_label(args.challenge_id, args.request_id);
}

}  // namespace tovi::business_login
