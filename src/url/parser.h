#pragma once

// The basic URL parser (no state override: setters are not offered).

#include <optional>
#include <string_view>

#include "url/url.h"

namespace tovi::url {

class Parser {
 public:
  static std::optional<Url> parse(std::string_view input, const Url* base);

 private:
  // Fills `url` (fresh) from `input`; false on failure.
  static bool run(std::string_view input, const Url* base, Url& url);
};

}  // namespace tovi::url
