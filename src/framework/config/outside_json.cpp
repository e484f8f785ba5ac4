#include "framework/config/outside_json.h"

#include <fmt/format.h>

namespace tovi::framework {

std::string too_deep_message() { return fmt::format("nested more than {} levels deep", max_outside_nesting); }

Result<nlohmann::json> parse_outside_json(std::string_view text) {
  nlohmann::json value;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom(value, /*allow_exceptions=*/false);
  auto parsed = sax_parse_outside(text, dom);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return value;
}

}  // namespace tovi::framework
