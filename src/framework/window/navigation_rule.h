#pragma once

// The whole rule of a window's navigation hook, as data: which top-level URLs the hook
// may allow. The web process applies it before anything starts (the hook is asked only
// about the rest), so a rule must allow every URL its hook allows; the hook stays the one
// decision about the others.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace tovi::framework {

// https, no user name or password, port 443, a host with a "." (trailing dots aside)
// that does not end in ".localhost" or ".local".
bool is_public_https_url(const url::Url& target);

struct NavigationRule {
  // The URL's text is one of these, or goes on from one at a "/", "?" or "#" (or the
  // prefix ends with "/").
  std::vector<std::string> prefixes;

  // Or an https URL without a user name or password, with these limits.
  struct Https {
    enum class Hosts { any, only_listed, except_listed };
    bool public_only = false;  // is_public_https_url
    Hosts hosts = Hosts::any;
    // DNS domains compared with the URL's domain, its trailing dots removed; a URL whose
    // host is no domain is on none of them.
    std::vector<std::string> listed;

    friend bool operator==(const Https&, const Https&) = default;
  };
  std::optional<Https> https;

  bool allows(const url::Url& target) const;
  bool allows(std::string_view href) const;  // false for text that is no URL

  friend bool operator==(const NavigationRule&, const NavigationRule&) = default;
};

}  // namespace tovi::framework
