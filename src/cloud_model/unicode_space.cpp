#include "cloud_model/unicode_space.h"

#include <cstdint>
#include <optional>

namespace tovi::cloud_model {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The white-space character that starts `text`, as its length in bytes; 0 when the text
// starts with anything else.
std::size_t space_at_front(std::string_view text) {
  if (text.empty()) return 0;
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  std::size_t length = b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;  // every Unicode space is at most 3 bytes long
  if (length == 0 || text.size() < length) return 0;
  char32_t c = length == 2 ? (b0 & 0x1F) : (b0 & 0x0F);
  for (std::size_t i = 1; i < length; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  return is_white_space(c) ? length : 0;
}

// The same for the character that ends `text`.
std::size_t space_at_back(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    auto lead = static_cast<unsigned char>(text[text.size() - length]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the character starts further back
    return space_at_front(text.substr(text.size() - length)) == length ? length : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

bool has_non_space(std::string_view text) { return !trim_space(text).empty(); }

}  // namespace tovi::cloud_model
