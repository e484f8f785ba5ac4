#pragma once

// The URL patterns of remote capabilities, read from constructor strings such as
// "https://cloud.example/tovi-bot/bot/*".
//
// Only the subset the capabilities need is understood: an absolute pattern with a
// web scheme (http, https, ws, wss, ftp), "//", a host, an optional port, a path, and optional "?search" and
// "#hash"; every component is literal text with "*" wildcards (any run of characters).
// Named groups, regular-expression groups, modifiers, braces, escapes and credentials in
// the pattern are refused with an error instead of being half-understood.
//
// Defaults applied before compiling: a missing or empty search or hash becomes "*", a
// missing or empty path or the path "/" becomes "*"; username and password match
// anything; a missing port matches only the scheme's default port.

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "framework/error.h"
#include "url/url.h"

namespace tovi::framework {

class UrlPattern {
 public:
  // One component: literal pieces separated by "*" wildcards.
  struct Component {
    std::string source;                  // as compiled, e.g. "/tovi-bot/bot/*"
    std::vector<std::string> literals;   // source split at every "*"
    bool matches(std::string_view value) const;
  };

  [[nodiscard]] static Result<UrlPattern> parse(std::string_view constructor_string);

  // Matches the parsed URL's protocol (scheme), username, password, hostname, port
  // ("" when absent or default), pathname, search (without "?") and hash (without "#").
  bool matches(const url::Url& target) const;

  const std::string& source() const { return source_; }
  const Component& protocol() const { return protocol_; }
  const Component& hostname() const { return hostname_; }
  const Component& port() const { return port_; }
  const Component& pathname() const { return pathname_; }
  const Component& search() const { return search_; }
  const Component& hash() const { return hash_; }

 private:
  std::string source_;
  Component protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

}  // namespace tovi::framework
