// The URL parser on any bytes: the first line is a base when the input holds a newline.
// A URL that parses serializes to text that parses to the same serialization.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto newline = bytes.find('\n');
  std::optional<tovi::url::Url> url;
  if (newline == std::string_view::npos) {
    url = tovi::url::Url::parse(bytes);
  } else {
    url = tovi::url::Url::parse(bytes.substr(newline + 1), bytes.substr(0, newline));
  }
  if (!url) return 0;
  const std::string href = url->href();
  const auto again = tovi::url::Url::parse(href);
  if (!again || again->href() != href) std::abort();
  (void)url->origin();
  return 0;
}
