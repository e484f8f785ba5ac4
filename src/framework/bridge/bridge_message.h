#pragma once

// The text that crosses between the bridge's isolated script world and native code:
// the page's call messages (outside input, read strictly), the replies and the channel
// deliveries. Pure functions, no application state.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/error.h"

namespace tovi::framework {

// One message of the isolated-world script: {"cmd", "args", "url", "top", "token"}.
struct BridgeMessage {
  std::string command;
  nlohmann::json args;
  std::string frame_url;
  bool top_frame = false;
  std::string token;  // the calling document's token (channels are tied to it)
};
// Messages and arguments nested deeper than outside JSON may be are refused; real
// arguments are a few levels deep.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// The reply text the isolated-world script unpacks: "1" + JSON (resolve) or "0" + JSON.
std::string encode_bridge_reply(bool ok, std::string_view json_text);

// The script (run in the bridge's world of the top frame) that hands one channel message
// to the page, if the document with that token is still there.
std::string channel_delivery_script(std::string_view token, std::uint32_t id, std::string_view json_text);

}  // namespace tovi::framework
