/*
 * Decides whether a URL passes a navigation rule. A matching prefix is enough by itself; otherwise
 * the optional https part must accept the URL by scheme, credentials, public host and host list.
 */
#include "framework/window/navigation_rule.h"

#include <algorithm>

namespace tovi::framework {

namespace {

std::string_view without_trailing_dots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

bool has_prefix(std::string_view href, std::string_view prefix) {
  if (prefix.empty() || !href.starts_with(prefix)) return false;
  if (href.size() == prefix.size() || prefix.back() == '/') return true;
  const char next = href[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

// Whole names are compared, so a listed "a.example" does not cover "b.a.example". Only the URL's
// trailing dots are removed, so listed names must be written without them.
bool on_listed_host(const url::Url& target, const std::vector<std::string>& listed) {
  if (target.host_kind() != url::HostKind::domain) return false;
  const std::string_view domain = without_trailing_dots(target.host());
  return !domain.empty() && std::find(listed.begin(), listed.end(), domain) != listed.end();
}

bool https_allows(const NavigationRule::Https& rule, const url::Url& target) {
  using Hosts = NavigationRule::Https::Hosts;
  if (target.scheme() != "https" || target.has_credentials()) return false;
  if (rule.public_only && !is_public_https_url(target)) return false;
  switch (rule.hosts) {
    case Hosts::only_listed:
      return on_listed_host(target, rule.listed);
    case Hosts::except_listed:
      // A host that is no domain, such as an IP address, is on no list and therefore passes here.
      return !on_listed_host(target, rule.listed);
    case Hosts::any:
      break;
  }
  return true;
}

}  // namespace

bool is_public_https_url(const url::Url& target) {
  if (target.scheme() != "https" || target.has_credentials()) return false;
  // A URL without an explicit port counts as 443.
  if (target.port().value_or(443) != 443 || !target.has_host()) return false;
  const std::string_view host = without_trailing_dots(target.host());
  if (host.find('.') == std::string_view::npos) return false;
  return !host.ends_with(".localhost") && !host.ends_with(".local");
}

bool NavigationRule::allows(const url::Url& target) const {
  const std::string href = target.href();
  for (const auto& prefix : prefixes)
    if (has_prefix(href, prefix)) return true;
  return https && https_allows(*https, target);
}

bool NavigationRule::allows(std::string_view href) const {
  // The rule is applied to the parsed URL's text, not to the text passed in.
  auto parsed = url::Url::parse(href);
  return parsed && allows(*parsed);
}

}  // namespace tovi::framework
