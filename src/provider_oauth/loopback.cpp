#include "provider_oauth/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tovi::provider_oauth {

using framework::ErrorCode;
using framework::fail;

namespace {

// Must be called straight after the failing call, since a later one may change errno.
std::string errno_text() { return std::system_category().message(errno); }

}  // namespace

framework::Result<LoopbackListener> LoopbackListener::bind() {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(ErrorCode::failed, errno_text());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(ErrorCode::failed, errno_text());
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(ErrorCode::failed, errno_text());
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(ErrorCode::failed, errno_text());
  }
  return LoopbackListener(std::move(fd), ntohs(address.sin_port));
}

framework::Result<std::optional<os::UniqueFd>> LoopbackListener::accept() const {
  for (;;) {
    int connection = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) return std::optional<os::UniqueFd>(os::UniqueFd(connection));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return fail(ErrorCode::failed, errno_text());
  }
}

framework::Result<void> set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(ErrorCode::failed, errno_text());
  return {};
}

framework::Result<void> set_receive_timeout(int fd, std::chrono::nanoseconds timeout) {
  auto micros = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
  micros = std::max<decltype(micros)>(micros, 1000);
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1000000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
    return fail(ErrorCode::failed, errno_text());
  }
  return {};
}

framework::Result<std::size_t> receive_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(ErrorCode::failed, "timed out reading from the browser");
    return fail(ErrorCode::failed, errno_text());
  }
}

framework::Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorCode::failed, errno_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tovi::provider_oauth
