#pragma once

// Reading URL test data and probe input as JSON. JavaScript strings may hold
// lone surrogates (the web-platform URL data does, on purpose), which strict
// JSON parsers refuse; a URL only ever sees such strings as scalar values, with
// each lone surrogate replaced by U+FFFD, so the text is rewritten that way first.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovi::test {

inline std::string replace_lone_surrogates(std::string_view json) {
  auto hex4 = [&](std::size_t at, unsigned& value) {
    if (at + 4 > json.size()) return false;
    value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = json[at + k];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= json.size()) {
      out.push_back(c);
      continue;
    }
    unsigned unit = 0;
    if (json[i + 1] != 'u' || !hex4(i + 2, unit) || unit < 0xD800 || unit > 0xDFFF) {
      out.append(json.substr(i, 2));  // any other escape passes unchanged
      ++i;
      continue;
    }
    unsigned low = 0;
    if (unit <= 0xDBFF && i + 12 <= json.size() && json[i + 6] == '\\' && json[i + 7] == 'u' && hex4(i + 8, low) &&
        low >= 0xDC00 && low <= 0xDFFF) {
      out.append(json.substr(i, 12));  // a proper pair
      i += 11;
      continue;
    }
    out.append("\\uFFFD");
    i += 5;
  }
  return out;
}

}  // namespace tovi::test
