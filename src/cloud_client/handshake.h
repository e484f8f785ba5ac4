#pragma once

// The cloud handshake: asks the cloud service for its description, checks that it is
// ready and compatible, remembers the deployment, and either verifies the connection
// (and sends the main window to the sign-in page) or, when the deployment identity
// changed, clears the run's browsing data and asks for a restart.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_client/connection.h"
#include "framework/app/app.h"
#include "framework/error.h"
#include "framework/window/window.h"
#include "net/blocking_client.h"

namespace tovi::cloud_client {

inline constexpr std::string_view connection_failure_message = "暂时无法连接云服务，请检查网络和服务地址后重试。";
inline constexpr std::string_view not_ready_message = "云服务尚未就绪，请稍后重试。";
inline constexpr std::string_view incompatible_message = "客户端与云服务版本不兼容，请安装对应的新版客户端。";
inline constexpr std::string_view missing_deployment_id_message = "云服务缺少有效的部署标识。";
inline constexpr std::string_view identity_changed_message = "云服务身份已变化，请退出并重新打开客户端，以重新登录。";

// The client's own protocol version, which the service's range must contain.
inline constexpr std::uint64_t client_protocol_version = 1;

// (major, minor, patch).
using ShellVersion = std::array<std::uint64_t, 3>;

// Exactly three dot-separated unsigned 64-bit decimals, each with an optional single "+".
std::optional<ShellVersion> parse_shell_version(std::string_view text);

// 1 to 200 UTF-8 bytes without C0 or C1 control characters (nor DEL).
std::optional<std::string_view> is_valid_deployment_id(std::optional<std::string_view> id);

// Readiness, then compatibility, then identity: the deployment identity, or the message
// of the first test that failed.
framework::Result<std::string> check_cloud_info(const nlohmann::json& info);

// Runs the handshake for the calling window (the main window on the local page). No
// message on success; it never fails in any other way than by a message. `http` is for
// tests (CA, timeouts, where to connect); production uses the defaults.
std::optional<std::string> cloud_handshake(const framework::Window& window, Connection& connection,
                                           const framework::Result<std::filesystem::path>& app_data_dir,
                                           const net::ClientOptions& http = {});

// The same with the application's Connection and application-data folder.
inline std::optional<std::string> cloud_handshake(const framework::Window& window) {
  framework::App app = window.app();
  return cloud_handshake(window, app.state<Connection>(), app.app_data_dir());
}

}  // namespace tovi::cloud_client
