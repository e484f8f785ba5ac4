// Reads JSON lines {"input": "...", "base": "..." or null} and answers each with
// one flushed JSON line: the URL's getters, or {"failure":true}. A line that is
// not such an object gets {"error": "..."} so the driver never waits forever.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/url_probe/url_json.h"
#include "support/url_probe/wpt_json.h"
#include "url/url.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::ordered_json reply;
    try {
      const auto request = nlohmann::json::parse(tovi::test::replace_lone_surrogates(line));
      const std::string input = request.at("input").get<std::string>();
      const auto& base = request.at("base");
      std::optional<tovi::url::Url> url;
      if (base.is_null())
        url = tovi::url::Url::parse(input);
      else
        url = tovi::url::Url::parse(input, base.get<std::string>());
      reply = url ? tovi::test::url_to_json(*url) : nlohmann::ordered_json{{"failure", true}};
    } catch (const std::exception& e) {
      reply = {{"error", e.what()}};
    }
    std::cout << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
  }
  return 0;
}
