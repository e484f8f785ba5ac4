/*
 * Picks the cookies of a window's web view that apply to a URL and renders the session cookie.
 * read_session_cookie has login_cookies narrow the store's answer by name, then find_site_cookie
 * takes the best of what is left, testing each with cookie_matches_url. A cookie the store
 * returned can therefore still be refused here.
 */
#include "cloud_client/session_cookie.h"

#include <algorithm>
#include <array>

namespace tovi::cloud_client {

namespace {

// Strips a single dot: ".example.com" becomes "example.com". The result is a view into the
// caller's string.
std::string_view without_one_dot(std::string_view domain) {
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  return domain;
}

// The merchant site's cookies may come from a parent domain of the page's host.
bool allows_parent_domain(std::string_view name) { return name == "fx_admin_token" || name == "fx_admin_siteId"; }

// A URL whose host is absent (or empty) has no cookies.
std::optional<std::string_view> host_of(const url::Url& target) {
  if (!target.has_host() || target.host().empty()) return std::nullopt;
  return std::string_view(target.host());
}

}  // namespace

bool cookie_matches_url(const framework::Cookie& cookie, const url::Url& target) {
  if (!cookie.domain) return false;
  std::string_view domain = without_one_dot(*cookie.domain);
  auto host = host_of(target);
  if (!host) return false;
  std::string_view path = cookie.path ? std::string_view(*cookie.path) : std::string_view("/");

  // The parent-domain case needs a dot just before the suffix. For domain "example.com" (11
  // characters), host "shop.example.com" (16) has '.' at index 4 and passes, while
  // "badexample.com" (14) has 'd' at index 2 and fails.
  bool domain_ok = *host == domain;
  if (!domain_ok && allows_parent_domain(cookie.name) && target.scheme() == "https") {
    domain_ok = host->size() > domain.size() && host->ends_with(domain) &&
                (*host)[host->size() - domain.size() - 1] == '.';
  }
  if (!domain_ok) return false;

  const std::string url_path = target.path();
  std::string_view u = url_path;
  // A prefix counts only at a segment boundary: "/admin" covers "/admin/x" but not
  // "/administrator". The index stays in range, because a URL path that starts with path without
  // equalling it is longer.
  bool path_ok = u == path || (u.starts_with(path) && (path.ends_with('/') || u[path.size()] == '/'));
  if (!path_ok) return false;

  return !(cookie.secure.value_or(false) && target.scheme() != "https");
}

std::optional<std::string_view> find_site_cookie(const std::vector<framework::Cookie>& cookies,
                                                 const url::Url& target, std::string_view name) {
  const framework::Cookie* choice = nullptr;
  bool choice_exact = false;
  for (const auto& cookie : cookies) {
    if (cookie.name != name || !cookie_matches_url(cookie, target)) continue;
    // Matching implies a domain and a host.
    bool exact = without_one_dot(*cookie.domain) == target.host();
    // Once an exact match is held, only another exact one replaces it. Exact A, parent B, exact C
    // gives C; parent A, parent B gives B.
    if (choice && choice_exact && !exact) continue;
    choice = &cookie;
    choice_exact = exact;
  }
  if (!choice) return std::nullopt;
  // The view points into the cookies vector, so it must not outlive it.
  return std::string_view(choice->value);
}

std::optional<std::vector<framework::Cookie>> login_cookies(const framework::Window& window,
                                                            std::span<const std::string_view> names,
                                                            const url::Url& target) {
  auto cookies = window.cookies_for(target);
  if (!cookies) return std::nullopt;
  // No name left gives an empty vector, distinct from the nullopt of a failed query.
  std::erase_if(*cookies, [&](const framework::Cookie& c) {
    return std::find(names.begin(), names.end(), std::string_view(c.name)) == names.end();
  });
  return std::move(*cookies);
}

std::optional<std::string> read_session_cookie(const framework::Window& window, const url::Url& target) {
  static constexpr std::array<std::string_view, 2> names{secure_session_cookie_name, session_cookie_name};
  auto cookies = login_cookies(window, names, target);
  if (!cookies) return std::nullopt;
  // The order of names sets the preference, not the order of the store.
  for (std::string_view name : names) {
    if (auto value = find_site_cookie(*cookies, target, name)) {
      std::string rendered(name);
      rendered += '=';
      rendered += *value;
      return rendered;
    }
  }
  return std::nullopt;
}

}  // namespace tovi::cloud_client
