/*
 * Converts between bridge text and native values in both directions. An incoming message is parsed
 * in two passes, since its arguments are JSON text held in a string of the outer JSON, and both
 * passes go through the same depth-limited reader. Outgoing replies and channel messages carry
 * JSON text that is passed on without being parsed here.
 */
#include "framework/bridge/bridge_message.h"

#include "framework/config/outside_json.h"

#include <fmt/format.h>

namespace tovi::framework {

namespace {

// One JSON text of the message, read as every text from outside is: nothing nested past
// the limit is built, since copying or comparing a value recurses and a page could
// otherwise overflow the stack with a small message.
Result<nlohmann::json> read_json(std::string_view text) {
  auto value = parse_outside_json(text);
  if (value) return std::move(*value);
  // The depth error is recognised by its exact text; other parse errors become the general
  // message.
  if (value.error().message == too_deep_message())
    return fail(ErrorCode::failed, "malformed bridge message: " + too_deep_message());
  return fail(ErrorCode::failed, "malformed bridge message");
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  auto read = read_json(text);
  if (!read) return tl::unexpected(std::move(read.error()));
  const nlohmann::json outer = std::move(*read);
  if (!outer.is_object()) return fail(ErrorCode::failed, "malformed bridge message");
  // Gives a pointer into `outer`, which is const and lives until the return, so the pointers below
  // stay valid.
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
    return fail(ErrorCode::failed, "malformed bridge message");
  BridgeMessage message;
  message.command = cmd->get<std::string>();
  auto args_read = read_json(args->get_ref<const std::string&>());
  if (!args_read) return tl::unexpected(std::move(args_read.error()));
  message.args = std::move(*args_read);
  // Arguments sent as "null" become {} and so pass the object check in dispatch_page_call. An
  // array or a number is kept as it is and refused there.
  if (message.args.is_null()) message.args = nlohmann::json::object();
  message.frame_url = url->get<std::string>();
  message.top_frame = top->get<bool>();
  message.token = token->get<std::string>();
  return message;
}

std::string encode_bridge_reply(bool ok, std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size() + 1);
  // The flag is one character before the JSON: true with `null` gives `1null`.
  out.push_back(ok ? '1' : '0');
  out.append(json_text);
  return out;
}

std::string channel_delivery_script(std::string_view token, std::uint32_t id, std::string_view json_text) {
  auto quoted = [](std::string_view s) {
    // Dumping a string yields a quoted, escaped literal, so its content cannot end the script's
    // argument early. Invalid UTF-8 is replaced, where the default handler would throw.
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // Token "t", id 7 and text [1] give the arguments ("t",7,"[1]"): the message travels as a
  // string. The && makes the script do nothing where the function is not defined.
  return fmt::format("window.__toviBridgeDeliver&&window.__toviBridgeDeliver({},{},{});", quoted(token), id,
                     quoted(json_text));
}

}  // namespace tovi::framework
