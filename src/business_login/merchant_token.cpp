/*
 * Judges from a page URL and a list of cookies whether a merchant login is done and which token
 * and site id belong to it. Token cookies are narrowed by name, value and URL match, then tested
 * for freshness, which rejects a value that another visited domain may have left behind. No state
 * is kept here: the visited domains and the baseline digests come from the caller.
 */
#include "business_login/merchant_token.h"

#include <algorithm>

#include "cloud_client/session_cookie.h"
#include "business_login/login_navigation.h"

namespace tovi::business_login {

namespace {

std::string_view without_one_dot(std::string_view domain) {
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  return domain;
}

// v is d, or a subdomain of d.
bool covers(std::string_view d, std::string_view v) {
  // The dot test keeps "myshop.com" from passing as a subdomain of "shop.com", since the character
  // before the suffix is 'y'. The size test comes first so that the index stays in range.
  return v == d || (v.size() > d.size() && v.ends_with(d) && v[v.size() - d.size() - 1] == '.');
}

}  // namespace

bool is_login_complete(const LoginTarget& target, const url::Url& page) {
  if (!is_allowed_login_url(target, page)) return false;
  // On the default page the host alone decides; the path is not looked at.
  if (target.is_default_page) return page.host() == target.login_page.host();
  const std::string path = page.path();
  return path == "/main_menu" || path == "/main_menu/";
}

bool is_fresh_merchant_token(const framework::Cookie& cookie, const url::Url& root,
                             const std::unordered_set<std::string>& visited, const std::vector<Digest>* baseline) {
  // A cookie without a domain gets an empty d, which covers no ordinary host name, so it counts as
  // fresh below.
  const std::string_view d = cookie.domain ? without_one_dot(*cookie.domain) : std::string_view();
  if (visited.empty()) return true;
  const std::string& root_domain = root.host();
  // With root a.shop.com and b.shop.com also visited, a cookie for shop.com covers b.shop.com and
  // needs the baseline, while one for a.shop.com does not.
  const bool covers_other = std::any_of(visited.begin(), visited.end(), [&](const std::string& v) {
    return v != root_domain && covers(d, v);
  });
  if (!covers_other) return true;
  // Without a baseline an old shared value cannot be told from a new one, so it is refused.
  if (!baseline) return false;
  return std::find(baseline->begin(), baseline->end(), crypto::sha256(cookie.value)) == baseline->end();
}

std::optional<std::string> find_merchant_token(const std::vector<framework::Cookie>& cookies, const url::Url& root,
                                               const std::unordered_set<std::string>& visited,
                                               const std::vector<Digest>* baseline) {
  const framework::Cookie* last = nullptr;
  const framework::Cookie* last_exact = nullptr;
  for (const auto& cookie : cookies) {
    if (cookie.name != merchant_token_cookie || cookie.value.empty()) continue;
    if (!cloud_client::cookie_matches_url(cookie, root) || !is_fresh_merchant_token(cookie, root, visited, baseline))
      continue;
    last = &cookie;
    // An exact host wins over a later parent domain: for a.shop.com with T1 followed by .shop.com
    // with T2, last is T2 but T1 is returned.
    if (cookie.domain && without_one_dot(*cookie.domain) == root.host()) last_exact = &cookie;
  }
  const framework::Cookie* chosen = last_exact ? last_exact : last;
  if (!chosen) return std::nullopt;
  return chosen->value;
}

std::optional<std::string> merchant_site_id(const LoginTarget& target, const std::vector<framework::Cookie>& cookies,
                                            const url::Url& root, const std::optional<std::string>& argument) {
  std::optional<std::string> site;
  // An invalid cookie value counts as absent, so the default page falls back to the argument and a
  // service page yields nothing.
  if (auto cookie = cloud_client::find_site_cookie(cookies, root, merchant_site_cookie); cookie && is_valid_site_id(*cookie))
    site = std::string(*cookie);
  if (!site && target.is_default_page) return argument;
  return site;
}

}  // namespace tovi::business_login
