#pragma once

// Text as lowercase hex, "-" for none: how a probe process prints arguments and folders
// so that any byte shows, and how its test writes what it expects.

#include <string>
#include <string_view>

namespace tovi::test {

inline std::string hex_text(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

}  // namespace tovi::test
