// The loopback listener's reading of a request on any bytes: the request line, its target
// and the callback's query. Bytes after the first line feed never change what is read, the
// line is valid UTF-8, and the callback is taken only on its own path with a code.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "logging/utf8.h"
#include "provider_oauth/loopback_request.h"
#include "url/url.h"

namespace {

constexpr std::string_view state = "st4te";

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovi::provider_oauth;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto line = request_line(bytes);
  const auto end = bytes.find('\n');
  check(line.has_value() == (end != std::string_view::npos));
  if (!line) return 0;
  check(request_line(bytes.substr(0, end + 1)) == line);
  check(tovi::logging::is_valid_utf8(*line) && line->find('\n') == std::string::npos);

  std::string target = request_target(*line);
  check(target.find_first_of(" \t\v\f\r\n") == std::string::npos);
  CallbackRequest request = read_callback(*line, state);
  if (std::holds_alternative<NotTheCallback>(request)) return 0;
  auto url = tovi::url::Url::parse("http://localhost" + target);
  check(url && url->path() == callback_path);
  if (auto* code = std::get_if<CallbackCode>(&request)) check(!code->code.empty());
  return 0;
}
