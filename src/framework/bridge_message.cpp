#include "framework/bridge_message.h"

#include <fmt/format.h>

namespace tovi::framework {

namespace {

// Parses without keeping anything nested deeper than the limit: copying or comparing a
// value recurses, so a page could otherwise overflow the stack with a small message.
nlohmann::json parse_nested_at_most(std::string_view text, int max_depth, bool& too_deep) {
  too_deep = false;
  // A container's start event carries the number of containers around it, so the one
  // that would open level max_depth + 1 is the first with depth == max_depth.
  auto limit = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (!opens || depth < max_depth) return true;
    too_deep = true;
    return false;  // discarded: nothing below it is kept
  };
  return nlohmann::json::parse(text, limit, false);
}

std::string too_deep_message() {
  return fmt::format("malformed bridge message: nested more than {} levels deep", max_bridge_nesting);
}

}  // namespace

tl::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  bool too_deep = false;
  auto outer = parse_nested_at_most(text, max_bridge_nesting, too_deep);
  if (too_deep) return tl::unexpected(too_deep_message());
  if (outer.is_discarded() || !outer.is_object()) return tl::unexpected(std::string("malformed bridge message"));
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = outer.find(key);
    return it == outer.end() ? nullptr : &*it;
  };
  const auto* cmd = field("cmd");
  const auto* args = field("args");
  const auto* url = field("url");
  const auto* top = field("top");
  const auto* token = field("token");
  if (!cmd || !cmd->is_string() || !args || !args->is_string() || !url || !url->is_string() || !top ||
      !top->is_boolean() || !token || !token->is_string())
    return tl::unexpected(std::string("malformed bridge message"));
  BridgeMessage message;
  message.command = cmd->get<std::string>();
  // The inner text starts again at depth 0, so it has the full limit to itself, however deep the
  // outer message was.
  message.args = parse_nested_at_most(args->get_ref<const std::string&>(), max_bridge_nesting, too_deep);
  if (too_deep) return tl::unexpected(too_deep_message());
  if (message.args.is_discarded()) return tl::unexpected(std::string("malformed bridge message"));
  // A call without arguments sends null; the empty object lets it pass the later check that
  // arguments are an object. Arrays and plain values are left as they are and refused there.
  if (message.args.is_null()) message.args = nlohmann::json::object();
  message.frame_url = url->get<std::string>();
  message.top_frame = top->get<bool>();
  message.token = token->get<std::string>();
  return message;
}

std::string encode_bridge_reply(bool ok, std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size() + 1);
  out.push_back(ok ? '1' : '0');
  out.append(json_text);
  return out;
}

std::string channel_delivery_script(std::string_view token, std::uint32_t id, std::string_view json_text) {
  auto quoted = [](std::string_view s) {
    // Dumping a string as JSON adds the quotes and escapes that make it a script literal, so
    // {"n":1} becomes "{\"n\":1}". Invalid UTF-8 is replaced, as the default handler would throw.
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return fmt::format("window.__toviBridgeDeliver&&window.__toviBridgeDeliver({},{},{});", quoted(token), id,
                     quoted(json_text));
}

}  // namespace tovi::framework
