#pragma once

// The shared state of the cloud connection, registered once with the application and
// reached by type from every handler, command and thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_client/stored_connection.h"
#include "framework/app/app.h"
#include "framework/error.h"
#include "os/poisonable.h"
#include "url/url.h"

namespace tovi::cloud_client {

struct Connection {
  Connection();

  // The message waiting for the local connection page (left by the page-load watchdog).
  os::Poisonable<std::optional<std::string>> pending_error;
  // Grows with every page-load event of a cloud-application URL.
  std::atomic<std::uint64_t> load_generation{0};
  // The remembered deployment; replaced as a whole by a handshake that saved its record.
  os::Poisonable<std::optional<StoredConnection>> stored;
  // The run's web-view profile; set once by the setup step.
  os::Poisonable<Profile> profile;
  // A handshake started by connect_cloud is running (the only guard against a second one).
  std::atomic<bool> connecting{false};
  // A handshake of this run verified the deployment and no page load has failed since.
  std::atomic<bool> verified{false};
  // The cloud reported another deployment identity; final for the run.
  std::atomic<bool> identity_changed{false};
};

inline constexpr std::string_view unverified_connection_message =
    "Model sign-in requires the current verified secure App connection.";

// The cloud base when the caller is the main window on a cloud-application URL and the
// handshake has verified the connection; otherwise an error with one message. Takes no lock.
framework::Result<url::Url> verified_cloud_base(const framework::Window& window, const Connection& connection);
// The same, with the Connection registered in the window's application.
inline framework::Result<url::Url> verified_cloud_base(const framework::Window& window) {
  return verified_cloud_base(window, window.app().state<Connection>());
}

}  // namespace tovi::cloud_client
