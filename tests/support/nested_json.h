#pragma once

// JSON texts nested a given number of levels deep, for the readers' nesting limit.

#include <cstddef>
#include <string>

namespace tovi::test {

// `levels` containers one inside the other: arrays ("[[]]" is two levels), or objects
// whose innermost member is 0 ({"k":{"k":0}}).
inline std::string nested_json(std::size_t levels, bool objects = false) {
  std::string text;
  text.reserve(levels * (objects ? 6 : 2) + 1);
  for (std::size_t i = 0; i < levels; ++i) text += objects ? R"({"k":)" : "[";
  if (objects) text += "0";
  for (std::size_t i = 0; i < levels; ++i) text += objects ? '}' : ']';
  return text;
}

}  // namespace tovi::test
