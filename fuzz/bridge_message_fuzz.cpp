// A page's bridge message on any bytes, then every argument decoder on its arguments.

#include <cstdint>
#include <string_view>

#include "framework/bridge/bridge_message.h"
#include "framework/bridge/invoke.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = tovi::framework::parse_bridge_message(bytes);
  if (!message) return 0;
  const nlohmann::json copy = message->args;  // copying recurses through the value
  tovi::framework::Invoke invoke(message->command, copy, nullptr, nullptr);
  for (std::string_view key : {"actor", "provider", "attemptId", "locale", "url", "cancel", "keys", "onBody"}) {
    (void)invoke.text(key);
    (void)invoke.optional_text(key);
    (void)invoke.boolean(key);
    (void)invoke.optional_boolean(key);
    (void)invoke.object_list(key);
    (void)invoke.optional_channel(key);
  }
  (void)invoke.args().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
