// A page's bridge message on any bytes, then every argument decoder on its arguments.

#include <cstdint>
#include <string_view>

#include "framework/bridge/bridge_message.h"
#include "framework/bridge/page_call.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = tovi::framework::parse_bridge_message(bytes);
  if (!message) return 0;
  const nlohmann::json copy = message->args;  // copying recurses through the value
  tovi::framework::PageCall call(message->command, copy, nullptr, nullptr);
  for (std::string_view key : {"actor", "provider", "attemptId", "locale", "url", "cancel", "keys", "onBody"}) {
    (void)call.text(key);
    (void)call.optional_text(key);
    (void)call.boolean(key);
    (void)call.optional_boolean(key);
    (void)call.object_list(key);
    (void)call.optional_channel(key);
  }
  (void)call.args().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
