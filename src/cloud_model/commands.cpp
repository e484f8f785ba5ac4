#include "cloud_model/commands.h"

#include <optional>

#include "cloud_client/shell_parts.h"
#include "framework/channel.h"

namespace tovi::cloud_model {

namespace {

using framework::CommandResult;
using framework::Invoke;
using framework::Window;

struct StoreModelKeysArgs {
  std::string actor;
  std::vector<ModelKeyInput> keys;
};

tl::expected<std::vector<ModelKeyInput>, std::string> decode_model_keys(const Invoke& invoke) {
  auto list = invoke.object_list("keys");
  if (!list) return tl::unexpected(list.error());
  std::vector<ModelKeyInput> keys;
  keys.reserve(list->size());
  for (const auto& object : *list) {
    ModelKeyInput key;
    for (auto [name, field] : {std::pair{"version", &key.version}, std::pair{"provider", &key.provider},
                               std::pair{"baseUrl", &key.base_url}, std::pair{"apiKey", &key.api_key}}) {
      auto it = object.find(name);
      if (it == object.end() || !it->is_string())
        return tl::unexpected(framework::bridge_error::invalid_argument(
            invoke.command(), "keys", "a list of model keys with the texts version, provider, baseUrl and apiKey"));
      *field = it->get<std::string>();
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

tl::expected<StoreModelKeysArgs, std::string> decode_store_model_keys(const Invoke& invoke) {
  auto actor = invoke.text("actor");
  if (!actor) return tl::unexpected(actor.error());
  auto keys = decode_model_keys(invoke);
  if (!keys) return tl::unexpected(keys.error());
  return StoreModelKeysArgs{std::move(*actor), std::move(*keys)};
}

CommandResult unavailable() { return tl::unexpected(std::string(cloud_client::feature_unavailable_message)); }

asio::awaitable<CommandResult> start_model_channel(Window, std::optional<framework::Channel>) {
  co_return unavailable();
}
asio::awaitable<CommandResult> store_model_keys(Window, StoreModelKeysArgs) { co_return unavailable(); }

}  // namespace

void register_commands(framework::CommandRegistry& registry) {
  registry.add<std::optional<framework::Channel>>(
      "start_model_channel", [](const Invoke& invoke) { return invoke.optional_channel("onBody"); },
      start_model_channel);
  registry.add<StoreModelKeysArgs>("store_model_keys", decode_store_model_keys, store_model_keys);
}

}  // namespace tovi::cloud_model
