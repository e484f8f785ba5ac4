#include "cloud_model/model_channel.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <system_error>
#include <thread>

#include "cloud_client/connection.h"
#include "crypto/hex.h"
#include "crypto/random.h"
#include "framework/app/app.h"
#include "framework/app/runtime.h"

namespace tovi::cloud_model {

using framework::ErrorCode;
using framework::fail;

namespace {

// model_transport_gate: full at start, never closed or resized, taken only by trying.
std::atomic<std::size_t> free_permits{model_transport_permits};

// The body of a channel's thread: the loop, then the permit goes back (with the other
// start values) however the loop ended.
void model_channel_thread(ChannelStart start, ChannelSettings settings, GatePermit permit) {
  try {
    run_claim_loop(start, settings);
  } catch (...) {
    // Nothing of a channel's end reaches anyone; the permit is released below.
  }
  (void)permit;
}

}  // namespace

GatePermit::~GatePermit() {
  if (held_) free_permits.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<GatePermit> GatePermit::try_take() {
  std::size_t free = free_permits.load(std::memory_order_acquire);
  while (free > 0) {
    if (free_permits.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) return GatePermit();
  }
  return std::nullopt;
}

std::size_t GatePermit::available() { return free_permits.load(std::memory_order_acquire); }

std::string new_channel_id() {
  auto bytes = crypto::random_array<32>();
  return "v3." + crypto::hex_lower(bytes);
}

ChannelOpening ChannelOpening::for_window(const framework::Window& window) {
  ChannelOpening opening;
  opening.verified_cloud_base = [](const framework::Window& w) { return cloud_client::verified_cloud_base(w); };
  opening.app_data_dir = [app = window.app()] { return app.app_data_dir(); };
  opening.settings.executor = window.app().runtime().executor();
  return opening;
}

framework::Result<std::string> open_model_channel_with(const framework::Window& window,
                                                       std::optional<framework::Channel> on_body,
                                                       const ChannelOpening& opening) {
  auto permit = GatePermit::try_take();
  if (!permit) return fail(ErrorCode::failed, std::string(transport_busy_message));
  // From here on a failure gives the permit back as it goes out of scope.
  auto base = opening.verified_cloud_base(window);
  if (!base) return tl::unexpected(base.error());
  auto folder = opening.app_data_dir();
  if (!folder) return fail(ErrorCode::failed, std::string(key_storage_unavailable_message));

  std::string id = new_channel_id();
  ChannelStart start{window, std::move(*base), id, std::string(), std::move(*folder), std::move(on_body)};
  try {
    std::thread(model_channel_thread, std::move(start), opening.settings, std::move(*permit)).detach();
  } catch (const std::system_error&) {
    // No thread, no channel: the permit went back with the thread's arguments.
    return fail(ErrorCode::failed, std::string(transport_busy_message));
  }
  return id;
}

asio::awaitable<framework::Result<std::string>> open_model_channel(framework::Window window,
                                                                   std::optional<framework::Channel> on_body) {
  auto opening = ChannelOpening::for_window(window);
  co_return open_model_channel_with(window, std::move(on_body), opening);
}

framework::Result<std::string> open_model_channel_blocking(const framework::Window& window) {
  framework::Runtime& runtime = window.app().runtime();
  if (runtime.io_context().get_executor().running_in_this_thread())
    return fail(ErrorCode::failed, "open_model_channel_blocking was called on a runtime worker thread.");
  framework::Window copy = window;
  try {
    return asio::co_spawn(runtime.executor(), open_model_channel(std::move(copy), std::nullopt), asio::use_future).get();
  } catch (const std::exception&) {
    // The runtime has shut down: no channel can run any more.
    return fail(ErrorCode::failed, std::string(transport_busy_message));
  }
}

}  // namespace tovi::cloud_model
