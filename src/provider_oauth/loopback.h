#pragma once

// The loopback side of the Google sign-in: a TCP listener on 127.0.0.1 that the browser's
// redirect reaches, and the few socket steps the callback needs. Every descriptor is
// close-on-exec (the browser started right after the listener must not inherit it) and
// every write uses MSG_NOSIGNAL. Errors are the socket layer's text.

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/unique_fd.h"

namespace tovi::provider_oauth {

class LoopbackListener {
 public:
  // Binds 127.0.0.1 on a port the system picks, non-blocking.
  static tl::expected<LoopbackListener, std::string> bind();

  std::uint16_t port() const { return port_; }
  bool is_open() const { return fd_.valid(); }
  // One waiting connection; none when nobody is waiting.
  tl::expected<std::optional<os::UniqueFd>, std::string> accept() const;
  void close() { fd_.reset(); }

 private:
  LoopbackListener(os::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  os::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Switches an accepted connection to blocking mode.
tl::expected<void, std::string> set_blocking(int fd);
// The receive time-out of the next reads; rounded up to 1 ms, since 0 would mean forever.
tl::expected<void, std::string> set_receive_timeout(int fd, std::chrono::nanoseconds timeout);
// One read; 0 when the peer closed.
tl::expected<std::size_t, std::string> receive_some(int fd, char* buffer, std::size_t size);
// Writes every byte (an interrupted write is retried).
tl::expected<void, std::string> send_all(int fd, std::string_view bytes);

}  // namespace tovi::provider_oauth
