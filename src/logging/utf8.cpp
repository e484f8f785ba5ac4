#include "logging/utf8.h"

#include "url/encoding.h"

namespace tovi::logging {

// The one UTF-8 reader of the program is the URL parser's (url/encoding.h): the same
// well-formedness rules and the same replacement of each maximal ill-formed subpart.
bool is_valid_utf8(std::string_view text) noexcept { return url::detail::is_valid_utf8(text); }

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  url::detail::append_utf8_sanitized(out, text);
  return out;
}

namespace {

// The Unicode White_Space characters, in UTF-8.
constexpr std::string_view white_space[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f",
    "\u205f", "\u3000"};

std::size_t white_space_prefix(std::string_view text) {
  for (std::string_view ws : white_space)
    if (text.starts_with(ws)) return ws.size();
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  for (std::string_view ws : white_space)
    if (text.ends_with(ws)) return ws.size();
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

}  // namespace tovi::logging
