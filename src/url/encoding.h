#pragma once

// Byte-level helpers shared by the parser, the host parser and form encoding:
// the percent-encode sets, percent-encoding and -decoding, and UTF-8 checks.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "url/ascii.h"

namespace tovi::url::detail {

// Each percent-encode set is one bit; a byte is encoded when its bit is set.
enum EncodeSet : std::uint8_t {
  c0_control_set = 1,
  fragment_set = 2,
  query_set = 4,
  special_query_set = 8,
  path_set = 16,
  userinfo_set = 32,
  component_set = 64,
  form_set = 128,
};

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  constexpr std::uint8_t all = 0xFF;
  for (int c = 0; c < 0x20; ++c) t[c] = all;
  for (int c = 0x7F; c < 0x100; ++c) t[c] = all;
  // Every set below the C0 control set also holds the space; the nesting is
  // c0 < fragment, c0 < query < special-query, query < path < userinfo < component < form.
  add(" \"<>`", fragment_set);
  add(" \"#<>", query_set | special_query_set | path_set | userinfo_set | component_set | form_set);
  add("'", special_query_set);
  add("?^`{}", path_set | userinfo_set | component_set | form_set);
  add("/:;=@[\\]|", userinfo_set | component_set | form_set);
  add("$%&+,", component_set | form_set);
  add("!'()~", form_set);
  return t;
}

inline constexpr std::array<std::uint8_t, 256> encode_table = make_encode_table();

inline bool in_set(unsigned char c, EncodeSet set) { return (encode_table[c] & set) != 0; }

// Appends `in` with every byte of `set` written as %XX (upper-case hex). Bytes of
// multi-byte UTF-8 sequences are all >= 0x80 and so in every set, which makes
// byte-wise encoding the same as encoding code points as UTF-8.
void append_percent_encoded(std::string& out, std::string_view in, EncodeSet set, bool space_as_plus = false);
void append_percent_byte(std::string& out, unsigned char c);

// "%XX" with two hex digits becomes the byte; any other "%" stays as it is.
void append_percent_decoded(std::string& out, std::string_view in);

// Eight bytes at a time: a mask with 0x80 set in exactly those bytes of `word`
// that equal `byte`.
inline std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte) {
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t x = word ^ (0x0101010101010101ULL * byte);
  return ~(((x & low7) + low7) | x | low7);
}
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
// How many bytes of `s` are `a` or `b`.
std::size_t count_either(std::string_view s, unsigned char a, unsigned char b);

bool is_ascii(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Appends `s` with every ill-formed UTF-8 subsequence replaced by U+FFFD, the way
// a UTF-8 decoder with replacement reads it.
void append_utf8_sanitized(std::string& out, std::string_view s);

inline bool is_ascii_alpha(unsigned char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; }
inline bool is_ascii_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }
inline bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || static_cast<unsigned>((c | 0x20) - 'a') < 6u;
}
inline unsigned char ascii_lower(unsigned char c) {
  return static_cast<unsigned char>(url::ascii_lower(static_cast<char>(c)));
}
inline int hex_value(unsigned char c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace tovi::url::detail
