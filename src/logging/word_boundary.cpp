/*
 * Decides where words begin and end in UTF-8 text by comparing the code points on both sides of a
 * byte offset. The scan in next_word_boundary calls is_word_boundary at each code point start,
 * which decodes its two neighbours and classifies them with ICU. Offsets are bytes and must lie on
 * the start of a code point or at the end of the text.
 */
#include "logging/word_boundary.h"

#include <unicode/uchar.h>

namespace tovi::logging {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point that starts at `at` (well-formed input).
char32_t decode_at(std::string_view text, std::size_t at) {
  // For the bytes C3 A9 the lead gives length 2 and the mask 0x7F >> 2 = 0x1F, so 3 is kept and (3
  // << 6) | 0x29 = 0xE9.
  const auto lead = static_cast<unsigned char>(text[at]);
  int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length && at + i < text.size(); ++i) c = (c << 6) | (text[at + i] & 0x3F);
  return c;
}

std::size_t previous_start(std::string_view text, std::size_t at) {
  // Needs at > 0, which word_before checks first; with 0 the subtraction would wrap.
  std::size_t start = at - 1;
  while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  return start;
}

bool word_before(std::string_view text, std::size_t at) {
  return at > 0 && is_word_code_point(decode_at(text, previous_start(text, at)));
}

bool word_after(std::string_view text, std::size_t at) {
  return at < text.size() && is_word_code_point(decode_at(text, at));
}

}  // namespace

bool is_word_code_point(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(u)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_word_boundary(std::string_view text, std::size_t at) noexcept {
  return word_before(text, at) != word_after(text, at);
}

std::size_t next_word_boundary(std::string_view text, std::size_t at) noexcept {
  std::size_t pos = at;
  while (pos < text.size()) {
    // Steps at least one code point, so a boundary at the starting offset itself is not returned.
    ++pos;
    while (pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
    if (is_word_boundary(text, pos)) return pos;
  }
  return text.size();
}

}  // namespace tovi::logging
