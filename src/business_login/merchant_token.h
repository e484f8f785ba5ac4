#pragma once

// The watcher's decisions on the merchant site's cookies: when the login counts as
// complete, which fx_admin_token is fresh and chosen, and which site id is sent.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "business_login/login_request.h"
#include "crypto/sha256.h"
#include "framework/window/cookie.h"
#include "url/url.h"

namespace tovi::business_login {

inline constexpr std::string_view merchant_token_cookie = "fx_admin_token";
inline constexpr std::string_view merchant_site_cookie = "fx_admin_siteId";

using Digest = crypto::Sha256Digest;
// Per domain, the SHA-256 digests of the token values seen before the login completed.
using TokenBaseline = std::map<std::string, std::vector<Digest>>;

// On the default page: the login page's host exactly. On a service page: the path
// "/main_menu" or "/main_menu/".
bool is_login_complete(const LoginTarget& target, const url::Url& page);

// A token cookie that also applies to another visited domain is fresh only when a
// baseline of the root's domain exists and does not hold its value.
bool is_fresh_merchant_token(const framework::Cookie& cookie, const url::Url& root,
                             const std::unordered_set<std::string>& visited, const std::vector<Digest>* baseline);

// The last fresh, non-empty, matching token cookie for the root's exact host, else the
// last such cookie of a parent domain.
std::optional<std::string> find_merchant_token(const std::vector<framework::Cookie>& cookies, const url::Url& root,
                                               const std::unordered_set<std::string>& visited,
                                               const std::vector<Digest>* baseline);

// The site id to send: the valid fx_admin_siteId cookie, or for the default page the
// command's siteId when there is no such cookie.
std::optional<std::string> merchant_site_id(const LoginTarget& target, const std::vector<framework::Cookie>& cookies,
                                            const url::Url& root, const std::optional<std::string>& argument);

}  // namespace tovi::business_login
