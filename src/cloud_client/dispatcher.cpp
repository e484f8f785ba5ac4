#include "cloud_client/dispatcher.h"

#include <algorithm>
#include <optional>
#include <string>

#include "cloud_client/connection_commands.h"
#include "cloud_client/pending_commands.h"
#include "framework/runtime.h"

namespace tovi::cloud_client {

namespace {

using framework::Invoke;

void answer(Invoke& invoke, const tl::expected<nlohmann::ordered_json, std::string>& result) {
  if (result) invoke.resolve(*result);
  else invoke.reject(result.error());
}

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

tl::expected<AuthorizeBusinessArgs, std::string> decode_authorize_business(const Invoke& invoke) {
  AuthorizeBusinessArgs args;
  for (auto [key, field] : {std::pair{"expectedAccountId", &args.expected_account_id},
                            std::pair{"serverId", &args.server_id}, std::pair{"version", &args.version}}) {
    auto value = invoke.text(key);
    if (!value) return tl::unexpected(value.error());
    *field = std::move(*value);
  }
  for (auto [key, field] : {std::pair{"siteId", &args.site_id}, std::pair{"botId", &args.bot_id},
                            std::pair{"challengeId", &args.challenge_id}, std::pair{"loginUrl", &args.login_url},
                            std::pair{"requestId", &args.request_id}}) {
    auto value = invoke.optional_text(key);
    if (!value) return tl::unexpected(value.error());
    *field = std::move(*value);
  }
  auto cancel = invoke.boolean("cancel");
  if (!cancel) return tl::unexpected(cancel.error());
  args.cancel = *cancel;
  return args;
}

// One task command: the window first, then the arguments in the order of the table;
// the first failure rejects and nothing else runs.
asio::awaitable<void> run_task(Invoke invoke) {
  auto window = invoke.window();
  if (!window) {
    invoke.reject(window.error());
    co_return;
  }
  const std::string name = invoke.command();
  if (name == "connect_cloud") {
    answer(invoke, co_await connect_cloud(*window));
  } else if (name == "start_model_channel") {
    auto on_body = invoke.optional_channel("onBody");
    if (!on_body) co_return invoke.reject(on_body.error());
    answer(invoke, co_await start_model_channel(*window, std::move(*on_body)));
  } else if (name == "store_model_keys") {
    auto actor = invoke.text("actor");
    if (!actor) co_return invoke.reject(actor.error());
    auto keys = decode_model_keys(invoke);
    if (!keys) co_return invoke.reject(keys.error());
    answer(invoke, co_await store_model_keys(*window, std::move(*actor), std::move(*keys)));
  } else if (name == "model_auth_begin") {
    auto provider = invoke.text("provider");
    if (!provider) co_return invoke.reject(provider.error());
    answer(invoke, co_await model_auth_begin(*window, std::move(*provider)));
  } else if (name == "model_auth_finish" || name == "model_auth_cancel") {
    auto attempt = invoke.text("attemptId");
    if (!attempt) co_return invoke.reject(attempt.error());
    answer(invoke, name == "model_auth_finish" ? co_await model_auth_finish(*window, std::move(*attempt))
                                               : co_await model_auth_cancel(*window, std::move(*attempt)));
  } else if (name == "authorize_business") {
    auto args = decode_authorize_business(invoke);
    if (!args) co_return invoke.reject(args.error());
    answer(invoke, co_await authorize_business(*window, std::move(*args)));
  } else if (name == "mcp_login") {
    auto request_id = invoke.text("requestId");
    if (!request_id) co_return invoke.reject(request_id.error());
    auto url = invoke.optional_text("url");
    if (!url) co_return invoke.reject(url.error());
    answer(invoke, co_await mcp_login(*window, std::move(*request_id), std::move(*url)));
  } else if (name == "cloud_shell_update_status") {
    answer(invoke, co_await cloud_shell_update_status(*window));
  } else if (name == "cloud_request_shell_update") {
    auto locale = invoke.text("locale");
    if (!locale) co_return invoke.reject(locale.error());
    answer(invoke, co_await cloud_request_shell_update(*window, std::move(*locale)));
  }
}

}  // namespace

bool dispatch_command(framework::App& app, framework::Invoke& invoke) {
  const std::string_view name = invoke.command();
  if (std::find(command_names.begin(), command_names.end(), name) == command_names.end()) return false;
  if (name == "cloud_connection_info") {
    auto window = invoke.window();
    if (!window) invoke.reject(window.error());
    else answer(invoke, cloud_connection_info(*window));
    return true;
  }
  app.runtime().spawn(run_task(std::move(invoke)));
  return true;
}

}  // namespace tovi::cloud_client
