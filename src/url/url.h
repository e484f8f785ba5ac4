#pragma once

// WHATWG URL: parsing, serialization and origins.
//
// A Url holds the parsed record; accessors give both the record's components
// (scheme(), host(), path(), query(), fragment()) and the JavaScript-style
// getters (protocol(), pathname(), search(), hash(), ...).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi::url {

enum class HostKind { none, empty, domain, ipv4, ipv6, opaque };

struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;  // serialized host
  std::optional<std::uint16_t> port;  // nullopt = the scheme's default

  // Tuple origins compare by (scheme, host, port); an opaque origin equals nothing,
  // not even itself.
  friend bool operator==(const Origin& a, const Origin& b);
  // "null" for an opaque origin, else scheme://host[:port].
  std::string serialize() const;
};

class Url {
 public:
  // Parses `input` against `base` (absolute parse when base is null). Failure gives nothing.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  static std::optional<Url> parse(std::string_view input, std::string_view base);

  // Resolves `relative` against this URL.
  std::optional<Url> join(std::string_view relative) const { return parse(relative, this); }

  // The serialization ("href"); exclude_fragment drops "#..." when true.
  std::string href(bool exclude_fragment = false) const;

  // Record components.
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::none; }
  const std::string& host() const { return host_; }  // serialized host, "" when none
  std::optional<std::uint16_t> port() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  std::string path() const;  // serialized path: "/a/b", or the opaque path
  const std::vector<std::string>& path_segments() const { return segments_; }
  const std::optional<std::string>& query() const { return query_; }  // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"
  bool is_special() const;
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  // JavaScript URL getters.
  std::string protocol() const { return scheme_ + ":"; }
  std::string host_port() const;  // "host" getter: hostname[:port]
  const std::string& hostname() const { return host_; }
  std::string port_string() const;
  std::string pathname() const { return path(); }
  std::string search() const;  // "" or "?..." (an empty query gives "")
  std::string hash() const;    // "" or "#..."

  Origin origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::none;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_path_text_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Default port of a special scheme, or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Host parsing alone (domain to ASCII via UTS #46, IPv4, IPv6, opaque hosts), as the
// toascii web-platform tests exercise it. Gives the serialized host or nothing.
std::optional<std::string> parse_host(std::string_view input, bool is_special);

// application/x-www-form-urlencoded.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
std::string form_urlencode(const FormPairs& pairs);
FormPairs form_urldecode(std::string_view input);

}  // namespace tovi::url
