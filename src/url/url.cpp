/*
 * Passes parsing on to Parser and writes a parsed Url back out as text. The parts are stored
 * without their delimiters, so the getters put ":", "/", "?" and "#" back on each call. Absent and
 * empty parts differ in href(), which keeps a bare "?" or "#", but not in search() and hash(),
 * which give an empty string for both.
 */
#include "url/url.h"

#include <charconv>

#include "url/parser.h"

namespace tovi::url {

std::optional<Url> Url::parse(std::string_view input, const Url* base) { return Parser::parse(input, base); }

// A base that does not parse fails the call even when `input` is absolute. The parsed base need
// only last for the call, as the parser copies what it takes.
std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  const auto parsed_base = Parser::parse(base, nullptr);
  if (!parsed_base) return std::nullopt;
  return Parser::parse(input, &*parsed_base);
}

// "file" is special but has no default port, so is_special() tests it separately.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  switch (scheme.size()) {
    case 2:
      if (scheme == "ws") return 80;
      break;
    case 3:
      if (scheme == "ftp") return 21;
      if (scheme == "wss") return 443;
      break;
    case 4:
      if (scheme == "http") return 80;
      break;
    case 5:
      if (scheme == "https") return 443;
      break;
  }
  return std::nullopt;
}

bool Url::is_special() const {
  return default_port(scheme_).has_value() || scheme_ == "file";
}

namespace {

// The largest port, 65535, has five digits, so the conversion cannot run out of room. to_chars()
// writes no terminator; r.ptr marks the end.
void append_port(std::string& out, std::uint16_t port) {
  char digits[8];
  const auto r = std::to_chars(digits, digits + sizeof digits, port);
  out.append(digits, r.ptr);
}

}  // namespace

// An opaque path comes back as stored, without a leading slash. Segments "a" and "" give "/a/"; no
// segments give an empty string.
std::string Url::path() const {
  if (opaque_path_) return opaque_path_text_;
  std::size_t size = segments_.size();
  for (const auto& s : segments_) size += s.size();
  std::string out;
  out.reserve(size);
  for (const auto& s : segments_) {
    out.push_back('/');
    out.append(s);
  }
  return out;
}

std::string Url::href(bool exclude_fragment) const {
  // An upper bound, so one allocation is enough: the 6 covers ":" and five port digits, the 2
  // added below covers "/.".
  std::size_t size = scheme_.size() + 1;
  if (has_host()) size += 2 + username_.size() + password_.size() + 2 + host_.size() + 6;
  size += 2;
  if (opaque_path_) {
    size += opaque_path_text_.size();
  } else {
    for (const auto& s : segments_) size += s.size() + 1;
  }
  if (query_) size += query_->size() + 1;
  if (fragment_ && !exclude_fragment) size += fragment_->size() + 1;

  std::string out;
  out.reserve(size);
  out.append(scheme_);
  out.push_back(':');
  if (has_host()) {
    out.append("//");
    if (has_credentials()) {
      out.append(username_);
      if (!password_.empty()) {
        out.push_back(':');
        out.append(password_);
      }
      out.push_back('@');
    }
    out.append(host_);
    if (port_) {
      out.push_back(':');
      append_port(out, *port_);
    }
  }
  if (opaque_path_) {
    out.append(opaque_path_text_);
  } else {
    // Without a host, a path starting with an empty segment would read back as
    // an authority ("//x"); "/." keeps it a path.
    if (!has_host() && segments_.size() > 1 && segments_[0].empty()) out.append("/.");
    for (const auto& s : segments_) {
      out.push_back('/');
      out.append(s);
    }
  }
  if (query_) {
    out.push_back('?');
    out.append(*query_);
  }
  if (fragment_ && !exclude_fragment) {
    out.push_back('#');
    out.append(*fragment_);
  }
  return out;
}

std::string Url::host_port() const {
  if (!port_) return host_;
  std::string out = host_;
  out.push_back(':');
  append_port(out, *port_);
  return out;
}

std::string Url::port_string() const {
  std::string out;
  if (port_) append_port(out, *port_);
  return out;
}

std::string Url::search() const {
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

Origin Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL carries the origin of the http(s) URL in its path; any other
    // inner URL (file included, whose origin is opaque) gives an opaque origin.
    const auto inner = parse(path());
    // Just http and https recurse, so this goes one level deep even for a blob URL inside another.
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin{};
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp")
    return Origin{false, scheme_, host_, port_};
  return Origin{};
}

}  // namespace tovi::url
