/*
 * Looks the command name up in a fixed table, decodes its arguments and hands the call to its
 * handler. A name outside the table is refused before anything runs. cloud_connection_info is
 * answered inside the dispatching call; for the rest the Invoke moves into a spawned task, which
 * finds the calling window, decodes the arguments and awaits the handler. Decoders return either a
 * complete value or the first error text, so a handler never sees half-decoded arguments. Both
 * routes end in a single resolve or reject on the Invoke.
 */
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

// Every entry must be complete: one bad entry discards the keys decoded before it. An empty list
// gives an empty vector, and extra members of an object are ignored.
tl::expected<std::vector<ModelKeyInput>, std::string> decode_model_keys(const Invoke& invoke) {
  auto list = invoke.object_list("keys");
  if (!list) return tl::unexpected(list.error());
  std::vector<ModelKeyInput> keys;
  keys.reserve(list->size());
  for (const auto& object : *list) {
    ModelKeyInput key;
    // Pairing each JSON name with the address of its field lets one loop check and fill all four;
    // the pointers refer to this iteration's key, so they are used before it is moved into the
    // list.
    for (auto [name, field] : {std::pair{"version", &key.version}, std::pair{"provider", &key.provider},
                               std::pair{"baseUrl", &key.base_url}, std::pair{"apiKey", &key.api_key}}) {
      auto it = object.find(name);
      // A missing member and one of another type give the same error, which names the whole list.
      // An empty text passes.
      if (it == object.end() || !it->is_string())
        return tl::unexpected(framework::bridge_error::invalid_argument(
            invoke.command(), "keys", "a list of model keys with the texts version, provider, baseUrl and apiKey"));
      *field = it->get<std::string>();
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

// Required texts come first, then the optional ones, then the flag. If both serverId and siteId
// are malformed, the page is told about serverId.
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
    // Two levels: the outer result tells whether the argument could be decoded, the inner optional
    // whether it holds a text. Only a decoding error stops here.
    auto value = invoke.optional_text(key);
    if (!value) return tl::unexpected(value.error());
    *field = std::move(*value);
  }
  auto cancel = invoke.boolean("cancel");
  if (!cancel) return tl::unexpected(cancel.error());
  args.cancel = *cancel;
  return args;
}

// The command's own coroutine, with the arguments decoded in the order of the table;
// the first failure rejects and nothing else runs. (Results are kept in named
// variables: g++ 12 mishandles temporaries around co_await inside larger expressions.)
asio::awaitable<CommandResult> run_command(const std::string& name, const Invoke& invoke, framework::Window window) {
  using Fail = tl::unexpected<std::string>;
  if (name == "connect_cloud") {
    CommandResult result = co_await connect_cloud(std::move(window));
    co_return result;
  }
  if (name == "start_model_channel") {
    // The channel is decoded before the handler starts, so a malformed one rejects the call
    // without starting the command.
    auto on_body = invoke.optional_channel("onBody");
    if (!on_body) co_return Fail(on_body.error());
    CommandResult result = co_await start_model_channel(std::move(window), std::move(*on_body));
    co_return result;
  }
  if (name == "store_model_keys") {
    auto actor = invoke.text("actor");
    if (!actor) co_return Fail(actor.error());
    // Keys are decoded only after actor succeeded, so a call with both wrong reports actor.
    auto keys = decode_model_keys(invoke);
    if (!keys) co_return Fail(keys.error());
    CommandResult result = co_await store_model_keys(std::move(window), std::move(*actor), std::move(*keys));
    co_return result;
  }
  if (name == "model_auth_begin") {
    auto provider = invoke.text("provider");
    if (!provider) co_return Fail(provider.error());
    CommandResult result = co_await model_auth_begin(std::move(window), std::move(*provider));
    co_return result;
  }
  if (name == "model_auth_finish") {
    auto attempt = invoke.text("attemptId");
    if (!attempt) co_return Fail(attempt.error());
    CommandResult result = co_await model_auth_finish(std::move(window), std::move(*attempt));
    co_return result;
  }
  if (name == "model_auth_cancel") {
    auto attempt = invoke.text("attemptId");
    if (!attempt) co_return Fail(attempt.error());
    CommandResult result = co_await model_auth_cancel(std::move(window), std::move(*attempt));
    co_return result;
  }
  if (name == "authorize_business") {
    auto args = decode_authorize_business(invoke);
    if (!args) co_return Fail(args.error());
    CommandResult result = co_await authorize_business(std::move(window), std::move(*args));
    co_return result;
  }
  if (name == "mcp_login") {
    auto request_id = invoke.text("requestId");
    if (!request_id) co_return Fail(request_id.error());
    auto url = invoke.optional_text("url");
    if (!url) co_return Fail(url.error());
    CommandResult result = co_await mcp_login(std::move(window), std::move(*request_id), std::move(*url));
    co_return result;
  }
  if (name == "cloud_shell_update_status") {
    CommandResult result = co_await cloud_shell_update_status(std::move(window));
    co_return result;
  }
  if (name == "cloud_request_shell_update") {
    auto locale = invoke.text("locale");
    if (!locale) co_return Fail(locale.error());
    CommandResult result = co_await cloud_request_shell_update(std::move(window), std::move(*locale));
    co_return result;
  }
  // Reached only by a name that is in command_names but has no branch above. A command added to
  // that table therefore needs a branch here too, or its calls are rejected as not found.
  co_return Fail(framework::bridge_error::not_found(name));
}

// One task: the calling window first, then the command; its answer goes to the page.
asio::awaitable<void> run_task(Invoke invoke) {
  // The Invoke is taken by value so that the coroutine frame owns it; the dispatching call has
  // returned by the time an awaited command finishes.
  auto window = invoke.window();
  if (!window) {
    invoke.reject(window.error());
    co_return;
  }
  // run_command takes the name and the Invoke by reference. Both live in this frame, which stays
  // suspended during the await, so the references remain valid.
  const std::string name = invoke.command();
  CommandResult result = co_await run_command(name, invoke, std::move(*window));
  answer(invoke, result);
}

}  // namespace

bool dispatch_command(framework::App& app, framework::Invoke& invoke) {
  const std::string_view name = invoke.command();
  // Returning false leaves the Invoke unanswered and unmoved, so the caller can still reply to it.
  if (std::find(command_names.begin(), command_names.end(), name) == command_names.end()) return false;
  if (name == "cloud_connection_info") {
    auto window = invoke.window();
    if (!window) invoke.reject(window.error());
    else answer(invoke, cloud_connection_info(*window));
    return true;
  }
  // The move empties the caller's Invoke, and name was obtained from it, so neither is read after
  // this point.
  app.runtime().spawn(run_task(std::move(invoke)));
  return true;
}

}  // namespace tovi::cloud_client
