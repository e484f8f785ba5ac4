#include "cloud_model/commands.h"

#include <optional>

#include "cloud_client/shell_parts.h"
#include "cloud_model/store_model_keys.h"
#include "framework/channel.h"

namespace tovi::cloud_model {

namespace {

using framework::CommandResult;
using framework::Invoke;
using framework::Window;

CommandResult unavailable() { return tl::unexpected(std::string(cloud_client::feature_unavailable_message)); }

asio::awaitable<CommandResult> start_model_channel(Window, std::optional<framework::Channel>) {
  co_return unavailable();
}

}  // namespace

void register_commands(framework::CommandRegistry& registry) {
  registry.add<std::optional<framework::Channel>>(
      "start_model_channel", [](const Invoke& invoke) { return invoke.optional_channel("onBody"); },
      start_model_channel);
  registry.add<StoreModelKeysArgs>("store_model_keys", decode_store_model_keys, store_model_keys);
}

}  // namespace tovi::cloud_model
