#include "framework/config/url_pattern.h"

#include "url/ascii.h"

#include <fmt/format.h>

#include <charconv>

namespace tovi::framework {
namespace {

constexpr std::string_view web_schemes[] = {"http", "https", "ws", "wss", "ftp"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
std::string to_lower(std::string_view s) { return url::ascii_lowercase(s); }

UrlPattern::Component make_component(std::string source) {
  UrlPattern::Component c;
  std::size_t start = 0;
  while (true) {
    std::size_t star = source.find('*', start);
    c.literals.push_back(source.substr(start, star == std::string::npos ? std::string::npos : star - start));
    if (star == std::string::npos) break;
    start = star + 1;
  }
  c.source = std::move(source);
  return c;
}

Result<void> unsupported(std::string_view pattern, std::string_view what) {
  return fail(ErrorCode::failed, fmt::format("unsupported URL pattern \"{}\": {}", pattern, what));
}

// Pattern syntax outside the subset: named groups, regexp groups, braces, modifiers,
// escapes.
Result<void> refuse_pattern_syntax(std::string_view pattern, std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == ':' || c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '\\' || c == '?') {
      return unsupported(pattern, fmt::format("'{}' (groups, modifiers and escapes are not supported)", c));
    }
  }
  return {};
}

// Literal text of a path, search or hash must already be in the URL parser's canonical
// form (nothing it would percent-encode or rewrite); otherwise matching could differ.
Result<void> require_canonical(std::string_view pattern, std::string_view part, std::string_view extra_allowed) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (is_alpha(c) || is_digit(c) || c == '*') continue;
    if (std::string_view("-._~!$&,;=@").find(c) != std::string_view::npos) continue;
    if (extra_allowed.find(c) != std::string_view::npos) continue;
    if (c == '%') {
      if (i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2])) {
        i += 2;
        continue;
      }
      return unsupported(pattern, "malformed percent-escape");
    }
    return unsupported(pattern, fmt::format("character '{}' needs percent-encoding", c));
  }
  return {};
}

// Dot segments would be resolved by the URL parser; a pattern holding them is refused.
bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string seg = to_lower(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (seg == "." || seg == ".." || seg == "%2e" || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// A refusal of the whole pattern, in the parser's result shape.
tl::unexpected<Error> refused(std::string_view pattern, std::string_view what) {
  return tl::unexpected(unsupported(pattern, what).error());
}

}  // namespace

bool UrlPattern::Component::matches(std::string_view value) const {
  if (literals.size() == 1) return value == literals.front();
  const std::string& first = literals.front();
  const std::string& last = literals.back();
  if (value.size() < first.size() + last.size()) return false;
  if (value.substr(0, first.size()) != first) return false;
  if (value.substr(value.size() - last.size()) != last) return false;
  // Leftmost matching of the middle pieces is enough when the only wildcard is "*".
  std::size_t pos = first.size();
  std::size_t end = value.size() - last.size();
  for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
    const std::string& piece = literals[i];
    if (piece.empty()) continue;
    std::size_t found = value.substr(0, end).find(piece, pos);
    if (found == std::string_view::npos) return false;
    pos = found + piece.size();
  }
  return true;
}

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  UrlPattern p;
  p.source_ = std::string(text);

  // protocol
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return fail(ErrorCode::failed,
        fmt::format("unsupported URL pattern \"{}\": only absolute patterns of the form scheme://host/path", text));
  }
  std::string scheme = to_lower(text.substr(0, sep));
  if (!is_alpha(scheme[0])) return refused(text, "invalid scheme");
  for (char c : scheme) {
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
      return refused(text, "the scheme must be literal");
    }
  }
  bool known = false;
  for (auto s : web_schemes) known = known || scheme == s;
  if (!known) return refused(text, "the scheme must be http, https, ws, wss or ftp");

  // authority: host[:port]
  std::string_view rest = text.substr(sep + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return refused(text, "credentials in the pattern");
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  std::size_t host_end = 0;
  if (!authority.empty() && authority[0] == '[') {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return refused(text, "unclosed IPv6 address");
    ++host_end;
  } else {
    host_end = authority.find(':');
  }
  if (host_end != std::string_view::npos && host_end < authority.size()) {
    if (authority[host_end] != ':') return refused(text, "text after the IPv6 address");
    host_text = authority.substr(0, host_end);
    port_text = authority.substr(host_end + 1);
  }
  if (host_text.empty()) return refused(text, "empty host");

  std::string hostname;
  if (host_text.find('*') != std::string_view::npos) {
    for (char c : host_text) {
      if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '*')) {
        return refused(text, "a wildcard host may hold only letters, digits, '-' and '.'");
      }
    }
    hostname = to_lower(host_text);
  } else {
    if (auto r = refuse_pattern_syntax(text, host_text); !r) return tl::unexpected(r.error());
    auto canonical = url::parse_host(host_text, true);
    if (!canonical) return refused(text, "invalid host");
    hostname = *canonical;
  }

  std::string port;
  if (port_text && !port_text->empty()) {
    if (*port_text == "*") {
      port = "*";
    } else {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
      if (ec != std::errc() || end != port_text->data() + port_text->size() || value > 65535) {
        return refused(text, "the port must be digits or \"*\"");
      }
      auto def = url::default_port(scheme);
      if (!def || *def != value) port = std::to_string(value);
    }
  }

  // pathname, search, hash
  std::optional<std::string_view> path, search, hash;
  std::size_t hash_at = rest.find('#');
  if (hash_at != std::string_view::npos) {
    hash = rest.substr(hash_at + 1);
    rest = rest.substr(0, hash_at);
  }
  std::size_t query_at = rest.find('?');
  if (query_at != std::string_view::npos) {
    if (query_at > 0 && rest[query_at - 1] == '*') {
      return refused(text, "'?' after '*' is a modifier");
    }
    search = rest.substr(query_at + 1);
    rest = rest.substr(0, query_at);
  }
  if (!rest.empty()) path = rest;

  for (auto part : {path, search, hash}) {
    if (!part) continue;
    if (auto r = refuse_pattern_syntax(text, *part); !r) return tl::unexpected(r.error());
  }
  if (path) {
    if (auto r = require_canonical(text, *path, "/'"); !r) return tl::unexpected(r.error());
    if (has_dot_segment(*path)) return refused(text, "dot segments in the path");
  }
  for (auto part : {search, hash}) {
    if (!part) continue;
    if (auto r = require_canonical(text, *part, "/"); !r) return tl::unexpected(r.error());
  }

  p.protocol_ = make_component(scheme);
  p.username_ = make_component("*");
  p.password_ = make_component("*");
  p.hostname_ = make_component(hostname);
  p.port_ = make_component(port);
  p.pathname_ = make_component(!path || path->empty() || *path == "/" ? std::string("*") : std::string(*path));
  p.search_ = make_component(!search || search->empty() ? std::string("*") : std::string(*search));
  p.hash_ = make_component(!hash || hash->empty() ? std::string("*") : std::string(*hash));
  return p;
}

bool UrlPattern::matches(const url::Url& target) const {
  std::string port = target.port() ? std::to_string(*target.port()) : std::string();
  return protocol_.matches(target.scheme()) && username_.matches(target.username()) &&
         password_.matches(target.password()) && hostname_.matches(target.host()) && port_.matches(port) &&
         pathname_.matches(target.path()) && search_.matches(target.query().value_or("")) &&
         hash_.matches(target.fragment().value_or(""));
}

}  // namespace tovi::framework
