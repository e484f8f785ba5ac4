#pragma once

// ASCII case folding, the one used wherever text is compared without case (schemes and
// hosts, URL patterns, header and scheme words in the log, accelerator names): bytes
// outside A-Z, UTF-8 included, stay as they are, whatever the locale.

#include <string>
#include <string_view>

namespace tovi::url {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace tovi::url
