/*
 * Serves the local connection page: one command gathers fixed facts and the waiting error, the
 * other runs the handshake on the blocking pool. Both first require the window to be on the local
 * page and turn failures into message strings for it. They share the Connection, whose lock covers
 * the waiting error and whose atomic flags gate the handshake.
 */
#include "cloud_client/connection_commands.h"

#include <tovi/build_config.h>

#include "cloud_client/url_checks.h"

namespace tovi::cloud_client {

CommandResult cloud_connection_info(const framework::Window& window, Connection& connection) {
  if (auto local = ensure_local_page(window); !local) return tl::unexpected(framework::to_message(local.error()));

  std::optional<std::string> error;
  {
    auto pending = connection.pending_error.lock();
    if (!pending) return tl::unexpected(std::string(state_unreadable_message));
    // Emptied under the lock, so a second call reports null unless a new message has been left
    // since.
    error = std::exchange(**pending, std::nullopt);
  }

  nlohmann::ordered_json info;
  info["profile"] = "cloud-client";
  info["serverOrigin"] = std::string(build::cloud_app_url);
  info["protocolVersion"] = client_protocol_version;
  info["shellVersion"] = std::string(build::version);
  info["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return info;
}

asio::awaitable<CommandResult> connect_cloud(framework::Window window, Connection& connection,
                                             framework::Runtime& runtime, HandshakeRunner handshake) {
  if (auto local = ensure_local_page(window); !local) co_return tl::unexpected(framework::to_message(local.error()));
  if (connection.identity_changed.load()) co_return tl::unexpected(std::string(restart_required_message));
  // Tests and sets in one step, so of two simultaneous calls only one sees false. It follows the
  // refusals above because they return without resetting the flag.
  if (connection.connecting.exchange(true)) co_return tl::unexpected(std::string(already_connecting_message));

  std::optional<std::optional<std::string>> outcome;  // empty: the task did not end normally
  // Named before the co_await: g++ 12 destroys a capturing lambda temporary written
  // inside a co_await expression twice.
  auto job = [window, handshake = std::move(handshake)]() { return handshake(window); };
  try {
    outcome = co_await runtime.run_blocking(std::move(job));
  } catch (...) {
    outcome.reset();  // reported to the page below as a connection that did not finish
  }
  // Reached after a normal end and after an exception alike; left set, the flag would refuse every
  // later attempt.
  connection.connecting.store(false);

  if (!outcome) co_return tl::unexpected(std::string(connect_unfinished_message));
  if (*outcome) co_return tl::unexpected(std::move(**outcome));
  co_return nlohmann::ordered_json(nullptr);
}

void register_connection_commands(framework::CommandRegistry& registry) {
  registry.add_main_thread("cloud_connection_info", [](const framework::PageCall&, const framework::Window& window) {
    return cloud_connection_info(window);
  });
  registry.add("connect_cloud", [](framework::Window window) { return connect_cloud(std::move(window)); });
}

}  // namespace tovi::cloud_client
