/*
 * Starts the shared connection state with a random 16-byte profile and releases the cloud base URL
 * only to a window that passes the label, address and verified tests, which share one refusal
 * message.
 */
#include "cloud_client/connection.h"

#include "cloud_client/url_checks.h"
#include "crypto/random.h"
#include "framework/window/window.h"

namespace tovi::cloud_client {

Connection::Connection() : profile(crypto::random_array<16>()) {}

framework::Result<url::Url> verified_cloud_base(const framework::Window& window, const Connection& connection) {
  auto base = cloud_base_url();
  if (!base) return tl::unexpected(base.error());
  if (window.label() == main_window_label) {
    auto current = window.current_url();
    if (current && is_cloud_app_url(*current) && connection.verified.load()) return std::move(*base);
  }
  return framework::fail(framework::ErrorCode::failed, std::string(unverified_connection_message));
}

}  // namespace tovi::cloud_client
