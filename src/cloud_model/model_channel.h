#pragma once

// Opening model channels. An opening takes one of the 32 permits of the process-wide
// model_transport_gate (never waiting for one), checks the caller and the connection,
// makes a fresh "v3." id and starts a detached thread that runs the claim loop and gives
// the permit back when the loop ends. The caller gets the id at once and is never told
// when the channel ends.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_model/claim_loop.h"
#include "cloud_model/model_keys.h"  // key_storage_unavailable_message
#include "framework/bridge/channel.h"
#include "framework/error.h"
#include "framework/window/window.h"
#include "url/url.h"

namespace tovi::cloud_model {

inline constexpr std::size_t model_transport_permits = 32;
inline constexpr std::string_view transport_busy_message = "Desktop model transport is busy.";

// One permit of model_transport_gate; given back when it goes.
class GatePermit {
 public:
  GatePermit(GatePermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  GatePermit& operator=(GatePermit&&) = delete;
  GatePermit(const GatePermit&) = delete;
  GatePermit& operator=(const GatePermit&) = delete;
  ~GatePermit();

  // A permit, or none when all 32 are taken.
  static std::optional<GatePermit> try_take();
  // Permits not taken right now.
  static std::size_t available();

 private:
  GatePermit() : held_(true) {}
  bool held_;
};

// What an opening uses of the application; `for_window` gives the program's, tests
// replace parts.
struct ChannelOpening {
  std::function<framework::Result<url::Url>(const framework::Window&)> verified_cloud_base;
  std::function<framework::Result<std::filesystem::path>()> app_data_dir;
  ChannelSettings settings;

  static ChannelOpening for_window(const framework::Window& window);
};

// "v3." followed by 64 lowercase hexadecimal digits of 32 random bytes.
std::string new_channel_id();

// The channel id, or "Desktop model transport is busy.", the message of
// verified_cloud_base, or "Desktop key storage unavailable.".
framework::Result<std::string> open_model_channel_with(const framework::Window& window,
                                                       std::optional<framework::Channel> on_body,
                                                       const ChannelOpening& opening);
asio::awaitable<framework::Result<std::string>> open_model_channel(framework::Window window,
                                                                   std::optional<framework::Channel> on_body);

// For the business login's watcher: opens a channel without a page channel on the
// runtime and blocks until it is open. Must not be called on a runtime worker thread (the
// opening would wait for itself): there it refuses at once.
framework::Result<std::string> open_model_channel_blocking(const framework::Window& window);

}  // namespace tovi::cloud_model
