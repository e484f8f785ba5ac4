#pragma once

// The two commands of the local connection page: the fixed connection facts (with the
// message the page-load watchdog left, handed out once) and the handshake.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_client/connection.h"
#include "cloud_client/handshake.h"
#include "framework/app/app.h"
#include "framework/app/runtime.h"
#include "framework/bridge/commands.h"
#include "framework/window/window.h"

namespace tovi::cloud_client {

using framework::CommandResult;

inline constexpr std::string_view state_unreadable_message = "无法读取连接状态。";
inline constexpr std::string_view restart_required_message = "请退出并重新打开客户端，以重新登录。";
inline constexpr std::string_view already_connecting_message = "正在连接，请稍候。";
inline constexpr std::string_view connect_unfinished_message = "连接未完成，请重试。";

// ConnectionInfo {profile, serverOrigin, protocolVersion, shellVersion, error}, in this
// order. Runs on the main thread and does not wait.
CommandResult cloud_connection_info(const framework::Window& window, Connection& connection);
inline CommandResult cloud_connection_info(const framework::Window& window) {
  return cloud_connection_info(window, window.app().state<Connection>());
}

// The handshake as the task of connect_cloud runs it on the blocking pool.
using HandshakeRunner = std::function<std::optional<std::string>(const framework::Window&)>;

// Resolves with null once a handshake verified the connection and sent the window on;
// otherwise rejects with one message. At most one handshake runs at a time.
asio::awaitable<CommandResult> connect_cloud(framework::Window window, Connection& connection,
                                             framework::Runtime& runtime, HandshakeRunner handshake);

// The same on the application's Connection, runtime and handshake.
inline asio::awaitable<CommandResult> connect_cloud(framework::Window window) {
  framework::App app = window.app();
  Connection& connection = app.state<Connection>();
  framework::Runtime& runtime = app.runtime();
  HandshakeRunner handshake = [](const framework::Window& w) { return cloud_handshake(w); };
  return connect_cloud(std::move(window), connection, runtime, std::move(handshake));
}

// cloud_connection_info (main thread) and connect_cloud (a task).
void register_connection_commands(framework::CommandRegistry& registry);

}  // namespace tovi::cloud_client
