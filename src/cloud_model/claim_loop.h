#pragma once

// The claim loop: the whole life of one model channel, on the channel's own thread. It
// polls the cloud for offers, claims them, runs MCP jobs in the channel's worker and
// posts their results, and hands every other job to the inference job. It ends when the
// main window has left the cloud application, the session cookie changed or went away,
// the cloud answered with an error, or an inference job answered false; it tells the
// page nothing.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/bridge/channel.h"
#include "framework/window/window.h"
#include "net/blocking_client.h"
#include "url/url.h"

namespace tovi::cloud_model {

// The start values of a channel, owned by its thread.
struct ChannelStart {
  framework::Window window;
  url::Url cloud_base;
  std::string channel_id;
  std::string mcp_ca_pem;  // always empty from an opening; see the note in model_channel.cpp
  std::filesystem::path app_data_dir;
  std::optional<framework::Channel> on_body;
};

// The channel's HTTP client: every request has 10 s in all, from connecting to the last
// byte of its body (within that, 10 s for the reply and 10 s for the body). The loop keeps
// its connections, whatever these options say.
inline net::ClientOptions channel_client_options() {
  net::ClientOptions options;
  options.total_timeout = std::chrono::seconds(10);
  return options;
}

// What a channel uses of the process; the defaults are the program's, tests inject.
struct ChannelSettings {
  asio::any_io_executor executor;  // the runtime, where inference jobs run (MCP jobs run on the loop's thread)
  net::ClientOptions client_options = channel_client_options();
  std::optional<std::filesystem::path> own_executable;  // else /proc/self/exe
  std::chrono::milliseconds grace{std::chrono::seconds(3)};
  std::chrono::milliseconds grace_retry{std::chrono::milliseconds(200)};
  std::chrono::milliseconds mcp_reply_deadline{std::chrono::seconds(110)};
};

// A failed request as the loop's warning shows it.
struct TransportFailure {
  std::optional<long> status;  // an error status
  bool connect = false;
  bool timeout = false;
};

// "[desktop-transport] {op} failed status={status} connect={connect} timeout={timeout}".
void log_transport_failure(std::string_view op, const TransportFailure& failure);

// Runs until the channel ends; blocks the calling thread, which must not be a runtime
// worker (inference jobs run there while this thread waits).
void run_claim_loop(const ChannelStart& start, const ChannelSettings& settings);

}  // namespace tovi::cloud_model
