/*
 * Sorts the browser's redirect into a verdict on one sign-in. A caller feeds the received bytes to
 * request_line until it yields a line, then gives that line to read_callback, which gets the
 * target through request_target. Nothing is kept between calls, so calling again with a longer
 * buffer is fine.
 */
#include "provider_oauth/loopback_request.h"

#include <map>

#include "logging/utf8.h"
#include "url/url.h"

namespace tovi::provider_oauth {

std::optional<std::string> request_line(std::string_view received) {
  auto end = received.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string line = logging::to_valid_utf8(received.substr(0, end));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string request_target(std::string_view line) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; };
  int piece = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_space(line[at])) ++at;
    std::size_t start = at;
    while (at < line.size() && !is_space(line[at])) ++at;
    // For "GET /oauth/callback?code=a HTTP/1.1", piece is 1 at GET and 2 at the target. The at >
    // start test keeps trailing white space from counting as a piece.
    if (at > start && ++piece == 2) return std::string(line.substr(start, at - start));
  }
  return {};
}

CallbackRequest read_callback(std::string_view line, std::string_view expected_state) {
  auto target = url::Url::parse("http://localhost" + request_target(line));
  if (!target) return NotTheCallback{};

  std::map<std::string, std::string> query;
  for (auto& [name, value] : url::form_urldecode(target->query().value_or(""))) query[name] = std::move(value);
  auto state = query.find("state");
  // Path and state are settled before error or code is read, so a request with another state is
  // NotTheCallback even if it carries an error.
  if (target->path() != callback_path || query.empty() || state == query.end() || state->second != expected_state) {
    return NotTheCallback{};
  }
  if (auto error = query.find("error"); error != query.end()) return CallbackDenied{std::move(error->second)};
  auto code = query.find("code");
  if (code == query.end() || code->second.empty()) return CallbackWithoutCode{};
  return CallbackCode{std::move(code->second)};
}

}  // namespace tovi::provider_oauth
