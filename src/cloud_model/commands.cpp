/*
 * Connects two page commands to the coroutines that do the work. For each, a decoder turns the
 * page call into a typed argument, the handler awaits the operation, and a failure is converted
 * with to_message before it becomes the command's result.
 */
#include "cloud_model/commands.h"

#include <optional>

#include "cloud_model/model_channel.h"
#include "cloud_model/store_model_keys.h"
#include "framework/bridge/channel.h"

namespace tovi::cloud_model {

namespace {

using framework::CommandResult;
using framework::PageCall;
using framework::Window;

asio::awaitable<CommandResult> start_model_channel(Window window, std::optional<framework::Channel> on_body) {
  auto id = co_await open_model_channel(std::move(window), std::move(on_body));
  if (!id) co_return tl::unexpected(framework::to_message(id.error()));
  co_return nlohmann::ordered_json(*id);
}

asio::awaitable<CommandResult> store_model_keys_command(Window window, StoreModelKeysArgs args) {
  StoreReply reply = co_await store_model_keys(std::move(window), std::move(args));
  // A successful reply passes through unchanged; map_error touches the error alone.
  co_return std::move(reply).map_error(framework::to_message);
}

}  // namespace

void register_commands(framework::CommandRegistry& registry) {
  // The template argument ties the decoder's result to the handler's second parameter, so change
  // all three together.
  registry.add<std::optional<framework::Channel>>(
      "start_model_channel", [](const PageCall& call) { return call.optional_channel("onBody"); },
      start_model_channel);
  registry.add<StoreModelKeysArgs>("store_model_keys", decode_store_model_keys, store_model_keys_command);
}

}  // namespace tovi::cloud_model
