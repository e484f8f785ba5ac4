#include "cloud_updates/commands.h"

#include "cloud_client/shell_parts.h"

namespace tovi::cloud_updates {

namespace {

using framework::CommandResult;
using framework::Invoke;
using framework::Window;

CommandResult unavailable() { return tl::unexpected(std::string(cloud_client::feature_unavailable_message)); }

asio::awaitable<CommandResult> cloud_shell_update_status(Window) { co_return unavailable(); }
asio::awaitable<CommandResult> cloud_request_shell_update(Window, std::string) { co_return unavailable(); }

}  // namespace

void register_commands(framework::CommandRegistry& registry) {
  registry.add("cloud_shell_update_status", cloud_shell_update_status);
  registry.add<std::string>(
      "cloud_request_shell_update", [](const Invoke& invoke) { return invoke.text("locale"); },
      cloud_request_shell_update);
}

tl::expected<void, std::string> start_shell_updates(framework::App&) { return {}; }

}  // namespace tovi::cloud_updates
