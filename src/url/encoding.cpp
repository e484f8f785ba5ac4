/*
 * Percent-encodes and decodes bytes, counts and classifies them, and checks or repairs UTF-8. The
 * appending functions copy unchanged stretches in one piece: they track where the pending run
 * starts, flush it at a byte that needs work, and flush the rest at the end. Validation and repair
 * share utf8_sequence, so they agree on what is ill-formed. Output is appended, so earlier content
 * of the target string is kept.
 */
#include "url/encoding.h"

#include <cstring>

namespace tovi::url::detail {

namespace {
constexpr char hex_upper[] = "0123456789ABCDEF";
}

void append_percent_byte(std::string& out, unsigned char c) {
  // The high four bits come first: 0xE2 gives "%E2".
  const char enc[3] = {'%', hex_upper[c >> 4], hex_upper[c & 0xF]};
  out.append(enc, 3);
}

void append_percent_encoded(std::string& out, std::string_view in, EncodeSet set, bool space_as_plus) {
  std::size_t run = 0;  // start of the pending run of bytes that stay as they are
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (!in_set(c, set)) continue;
    out.append(in.data() + run, i - run);
    // A space gets here just when the set contains it; c0_control_set does not, so with that set
    // space_as_plus has no effect.
    if (space_as_plus && c == ' ')
      out.push_back('+');
    else
      append_percent_byte(out, c);
    run = i + 1;
  }
  out.append(in.data() + run, in.size() - run);
}

void append_percent_decoded(std::string& out, std::string_view in) {
  std::size_t run = 0, i = 0;
  while (true) {
    const void* hit = i < in.size() ? std::memchr(in.data() + i, '%', in.size() - i) : nullptr;
    if (!hit) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - in.data());
    // Both digits must lie inside the input, so a final "%4" is left as text.
    if (i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.append(in.data() + run, i - run);
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      // The scan resumes after the escape and never rereads a decoded byte: "%2541" becomes "%41",
      // not "A".
      i += 3;
      run = i;
    } else {
      // Moves one byte, not three, since an escape may start right behind: "%%41" becomes "%A".
      ++i;
    }
  }
  out.append(in.data() + run, in.size() - run);
}

std::size_t count_either(std::string_view s, unsigned char a, unsigned char b) {
  std::size_t count = 0, i = 0;
  // Whole words first, then the remaining bytes one by one. OR-ing the two masks counts a byte
  // once even if a and b are equal.
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t w = load8(s.data() + i);
    // Each byte of the mask is 0 or 1 after the shift; the multiply sums them into the top byte.
    count += static_cast<std::size_t>((((bytes_equal(w, a) | bytes_equal(w, b)) >> 7) * 0x0101010101010101ULL) >> 56);
  }
  for (; i < s.size(); ++i) count += s[i] == static_cast<char>(a) || s[i] == static_cast<char>(b);
  return count;
}

bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= s.size(); i += 8) high |= load8(s.data() + i);
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  // Nothing stops early; the high bits of all bytes are collected and tested once. Tail bytes land
  // in the lowest byte, which the mask covers too.
  return (high & 0x8080808080808080ULL) == 0;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed.
// On 0, *bad gets the length of the maximal subpart to replace with one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  // The narrowed bounds exclude overlong forms after 0xE0 and 0xF0, and values above U+10FFFF
  // after 0xF4.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Input that ends inside a sequence counts as one bad part: E2 82 at the end gives 2, hence
    // one replacement character.
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is left out of the bad part, so in E2 41 the 'A' survives.
    if (b < l || b > h) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(s, i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_utf8_sanitized(std::string& out, std::string_view s) {
  std::size_t i = 0, run = 0, bad = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(s, i, &bad);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    out.append("\xEF\xBF\xBD");
    // bad is at least 1 whenever the length is 0, so the loop moves on.
    i += bad;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace tovi::url::detail
