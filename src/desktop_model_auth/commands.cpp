#include "desktop_model_auth/commands.h"

#include <string>

#include "cloud_client/shell_parts.h"

namespace tovi::desktop_model_auth {

namespace {

using framework::CommandResult;
using framework::Invoke;
using framework::Window;

CommandResult unavailable() { return tl::unexpected(std::string(cloud_client::feature_unavailable_message)); }

tl::expected<std::string, std::string> decode_provider(const Invoke& invoke) { return invoke.text("provider"); }
tl::expected<std::string, std::string> decode_attempt(const Invoke& invoke) { return invoke.text("attemptId"); }

asio::awaitable<CommandResult> model_auth_begin(Window, std::string) { co_return unavailable(); }
asio::awaitable<CommandResult> model_auth_finish(Window, std::string) { co_return unavailable(); }
asio::awaitable<CommandResult> model_auth_cancel(Window, std::string) { co_return unavailable(); }

}  // namespace

void register_commands(framework::CommandRegistry& registry) {
  registry.add<std::string>("model_auth_begin", decode_provider, model_auth_begin);
  registry.add<std::string>("model_auth_finish", decode_attempt, model_auth_finish);
  registry.add<std::string>("model_auth_cancel", decode_attempt, model_auth_cancel);
}

void abandon_model_sign_in(const framework::App&) {}

}  // namespace tovi::desktop_model_auth
