#pragma once

// The loopback side of the Google sign-in: a TCP listener on 127.0.0.1 that the browser's
// redirect reaches, and the few socket steps the callback needs. Every descriptor is
// close-on-exec (the browser started right after the listener must not inherit it) and
// every write uses MSG_NOSIGNAL. Errors are the socket layer's text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/error.h"
#include "os/unique_fd.h"

namespace tovi::provider_oauth {

class LoopbackListener {
 public:
  // Binds 127.0.0.1 on a port the system picks, non-blocking.
  static framework::Result<LoopbackListener> bind();

  std::uint16_t port() const { return port_; }
  bool is_open() const { return fd_.valid(); }
  // One waiting connection; none when nobody is waiting.
  framework::Result<std::optional<os::UniqueFd>> accept() const;
  void close() { fd_.reset(); }

 private:
  LoopbackListener(os::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  os::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Switches an accepted connection to blocking mode.
framework::Result<void> set_blocking(int fd);
// The receive time-out of the next reads; rounded up to 1 ms, since 0 would mean forever.
framework::Result<void> set_receive_timeout(int fd, std::chrono::nanoseconds timeout);
// One read; 0 when the peer closed.
framework::Result<std::size_t> receive_some(int fd, char* buffer, std::size_t size);
// Writes every byte (an interrupted write is retried).
framework::Result<void> send_all(int fd, std::string_view bytes);

}  // namespace tovi::provider_oauth
