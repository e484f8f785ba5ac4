#pragma once

// The remembered deployment: which cloud application URL a handshake accepted, the
// deployment identity it reported, and the web-view profile (16 random bytes naming
// the main window's data folder) of that deployment, kept in "cloud-deployment.json".

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app/app.h"
#include "framework/error.h"

namespace tovi::cloud_client {

using Profile = std::array<std::uint8_t, 16>;

struct StoredConnection {
  std::string origin;
  std::string deployment_id;
  Profile profile{};

  friend bool operator==(const StoredConnection&, const StoredConnection&) = default;
};

inline constexpr std::string_view deployment_file_name = "cloud-deployment.json";
inline constexpr std::string_view connection_state_unreadable = "无法读取客户端连接状态。";

// Lowercase hexadecimal, two digits per byte (the profile folder name, channel ids).
std::string hex_lower(std::span<const std::uint8_t> bytes);
void hex_lower_into(std::span<const std::uint8_t> bytes, std::string& out);

// The strict reader: an object (members in any order, each of the three exactly once,
// others skipped) or a three-element array; no byte-order mark, nothing but JSON
// whitespace after the value; a profile of exactly 16 unsigned integers 0-255.
std::optional<StoredConnection> parse_stored_connection(std::string_view text);

// The compact written form, byte for byte: {"origin":..,"deploymentId":..,"profile":[..]}.
// Fails only for text that is not valid UTF-8.
std::optional<std::string> serialize_stored_connection(const StoredConnection& record);

struct NextStoredConnection {
  StoredConnection record;
  bool changed = false;
};

// The record to remember after a handshake that reported `deployment_id`: the current
// profile while the deployment is unchanged (or unknown), a fresh one when it changed.
NextStoredConnection next_stored_connection(const std::optional<StoredConnection>& current,
                                            std::string_view deployment_id, const Profile& profile);

// The file inside the application-data folder; a folder that cannot be resolved gives
// "无法读取客户端连接状态。" (the resolver's own error is dropped).
framework::Result<std::filesystem::path> deployment_file_path(
    const framework::Result<std::filesystem::path>& app_data_dir);

// Reads the file: a missing, unreadable or invalid file, or a record for another cloud
// application URL, gives no record. Fails only when the path cannot be resolved.
framework::Result<std::optional<StoredConnection>> load_stored_connection(
    const framework::Result<std::filesystem::path>& app_data_dir);

// Its own codes rather than an Error: the handshake answers a folder that cannot be resolved
// with another message than a failed write.
enum class SaveFailure { path_unavailable, storage };

// Writes the record through a temporary file in the same folder that is flushed and
// renamed over the target, so a failed write never leaves a torn file behind.
tl::expected<void, SaveFailure> save_stored_connection(
    const framework::Result<std::filesystem::path>& app_data_dir, const StoredConnection& record);

// The same operations on the application's path resolver.
inline framework::Result<std::filesystem::path> deployment_file_path(const framework::App& app) {
  return deployment_file_path(app.app_data_dir());
}
inline framework::Result<std::optional<StoredConnection>> load_stored_connection(const framework::App& app) {
  return load_stored_connection(app.app_data_dir());
}
inline tl::expected<void, SaveFailure> save_stored_connection(const framework::App& app,
                                                              const StoredConnection& record) {
  return save_stored_connection(app.app_data_dir(), record);
}

}  // namespace tovi::cloud_client
