#include "framework/gtk/instance_guard.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "os/unique_fd.h"

namespace tovi::framework::gtk {

namespace fs = std::filesystem;
using os::UniqueFd;

// The hand-over on the socket: "tovi-handover-1", the working folder and each argument,
// every one ended by a NUL byte (none of them can hold one); the sender then shuts its
// side down. The receiver answers "ok" once the callback has run.

namespace {

constexpr std::string_view magic = "tovi-handover-1";
constexpr std::size_t max_message = 4 * 1024 * 1024;
constexpr int max_connections = 16;
constexpr auto handover_retry_period = std::chrono::seconds(2);
constexpr auto handover_retry_interval = std::chrono::milliseconds(100);
constexpr guint connection_timeout_ms = 5000;
constexpr int send_timeout_ms = 2000;
constexpr int ack_timeout_ms = 5000;

tl::unexpected<Error> errno_failure(const char* what, const fs::path& path) {
  return fail(ErrorCode::failed,
              fmt::format("single instance: cannot {} {}: {}", what, path.string(), std::strerror(errno)));
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// A socket address for `folder`/`name`. A path too long for sun_path is reached
// through /proc/self/fd/<folder descriptor>/<name>, which `folder_fd` keeps open.
Result<sockaddr_un> socket_address(const fs::path& folder, const std::string& name, UniqueFd& folder_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (folder / name).string();
  if (path.size() >= sizeof addr.sun_path) {
    folder_fd.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd) return errno_failure("open", folder);
    path = fmt::format("/proc/self/fd/{}/{}", folder_fd.get(), name);
    if (path.size() >= sizeof addr.sun_path) return fail(ErrorCode::failed, "single instance: socket name too long");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

std::string encode(const std::vector<std::string>& args, const std::string& cwd) {
  std::string message(magic);
  message.push_back('\0');
  message += cwd;
  message.push_back('\0');
  for (const auto& a : args) {
    message += a;
    message.push_back('\0');
  }
  return message;
}

// Splits a complete message; none when it is not one of ours.
std::optional<std::pair<std::vector<std::string>, std::string>> decode(const std::string& message) {
  if (message.empty() || message.back() != '\0') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\0', start);
    parts.emplace_back(message, start, end - start);
    start = end + 1;
  }
  if (parts.size() < 2 || parts[0] != magic) return std::nullopt;
  std::string cwd = std::move(parts[1]);
  parts.erase(parts.begin(), parts.begin() + 2);
  return std::pair{std::move(parts), std::move(cwd)};
}

enum class Handover { delivered, unreachable };

// The second process's side: blocking, every wait bounded.
Handover hand_over(const sockaddr_un& addr, const std::string& message) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Handover::unreachable;
  timeval send_timeout{send_timeout_ms / 1000, (send_timeout_ms % 1000) * 1000};
  timeval ack_timeout{ack_timeout_ms / 1000, (ack_timeout_ms % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &ack_timeout, sizeof ack_timeout);
  int rc;
  while ((rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) < 0 && errno == EINTR) {
  }
  // Nobody listens (a stale socket file, or the instance has not bound it yet).
  if (rc < 0) return Handover::unreachable;
  // Our command line goes only to a process of our own user.
  if (!same_user(fd.get())) return Handover::unreachable;

  std::string_view rest = message;
  while (!rest.empty()) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Handover::unreachable;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd.get(), SHUT_WR);

  char ack[2];
  std::size_t got = 0;
  while (got < sizeof ack) {
    ssize_t n = ::recv(fd.get(), ack + got, sizeof ack - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A time-out: the instance has the message queued and is busy; it will see it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Handover::delivered;
    // Closed without an answer: it did not take the message.
    if (n <= 0) return Handover::unreachable;
    got += static_cast<std::size_t>(n);
  }
  return std::memcmp(ack, "ok", 2) == 0 ? Handover::delivered : Handover::unreachable;
}

}  // namespace

// The primary's side, served by the default main context.
struct SingleInstance::Listener {
  struct Connection {
    Listener* owner;
    UniqueFd fd;
    std::string buffer;
    guint watch = 0;
    guint timeout = 0;
  };

  UniqueFd lock;
  UniqueFd folder_fd;
  UniqueFd socket;
  fs::path socket_path;
  guint watch = 0;
  SecondInstanceCallback callback;
  std::map<Connection*, std::unique_ptr<Connection>> connections;

  ~Listener() {
    while (!connections.empty()) close(connections.begin()->first);
    if (watch) g_source_remove(watch);
    if (socket) ::unlink(socket_path.c_str());
  }

  void close(Connection* c) {
    if (c->watch) g_source_remove(c->watch);
    if (c->timeout) g_source_remove(c->timeout);
    connections.erase(c);
  }

  static gboolean on_accept(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    for (;;) {
      int fd = ::accept4(self->socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;  // EAGAIN, or out of descriptors: try again on the next wake-up
      }
      UniqueFd owned(fd);
      if (!same_user(fd) || static_cast<int>(self->connections.size()) >= max_connections) continue;
      auto c = std::make_unique<Connection>(Connection{self, std::move(owned), {}, 0, 0});
      Connection* raw = c.get();
      raw->watch = g_unix_fd_add(raw->fd.get(), G_IO_IN, &Listener::on_readable, raw);
      raw->timeout = g_timeout_add(connection_timeout_ms, &Listener::on_timeout, raw);
      self->connections.emplace(raw, std::move(c));
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_timeout(gpointer data) {
    auto* c = static_cast<Connection*>(data);
    c->timeout = 0;  // this source ends by returning REMOVE
    c->owner->close(c);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    Listener* self = c->owner;
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(c->fd.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      if (n > 0) {
        if (c->buffer.size() + static_cast<std::size_t>(n) > max_message) break;  // not ours: drop it
        c->buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        if (auto parsed = decode(c->buffer)) {
          if (self->callback) self->callback(std::move(parsed->first), std::move(parsed->second));
          ::send(c->fd.get(), "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      break;
    }
    c->watch = 0;  // removed by returning REMOVE
    self->close(c);
    return G_SOURCE_REMOVE;
  }
};

SingleInstance::SingleInstance(Role role, std::unique_ptr<Listener> listener)
    : role_(role), listener_(std::move(listener)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

Result<SingleInstance> SingleInstance::acquire(const fs::path& folder, std::string_view identifier,
                                               std::vector<std::string> args, std::string cwd,
                                               SecondInstanceCallback on_second_instance) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." || identifier == "..")
    return fail(ErrorCode::failed, fmt::format("single instance: invalid identifier \"{}\"", identifier));

  std::error_code ec;
  if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
  if (ec)
    return fail(ErrorCode::failed, fmt::format("single instance: cannot create {}: {}", folder.string(), ec.message()));

  auto listener = std::make_unique<Listener>();
  fs::path lock_path = folder / fmt::format("{}.lock", identifier);
  listener->lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!listener->lock) return errno_failure("open", lock_path);

  std::string socket_name = fmt::format("{}.sock", identifier);
  auto addr = socket_address(folder, socket_name, listener->folder_fd);
  if (!addr) return tl::unexpected(addr.error());

  // Another instance holds the guard. It takes the lock before it listens, so its socket
  // may not answer yet: keep handing over (or taking the lock, should it have ended) for
  // a while before starting without the guard.
  const auto give_up = std::chrono::steady_clock::now() + handover_retry_period;
  for (;;) {
    int rc;
    while ((rc = ::flock(listener->lock.get(), LOCK_EX | LOCK_NB)) < 0 && errno == EINTR) {
    }
    if (rc == 0) break;
    if (errno != EWOULDBLOCK) return errno_failure("lock", lock_path);
    if (hand_over(*addr, encode(args, cwd)) == Handover::delivered) return SingleInstance(Role::handed_over, nullptr);
    if (std::chrono::steady_clock::now() >= give_up) return SingleInstance(Role::unguarded, nullptr);
    std::this_thread::sleep_for(handover_retry_interval);
  }

  // We hold the lock, so a socket file left there is stale.
  listener->socket_path = folder / socket_name;
  ::unlink(listener->socket_path.c_str());
  listener->socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener->socket) return errno_failure("create a socket for", listener->socket_path);
  if (::bind(listener->socket.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0) {
    auto failure = errno_failure("bind", listener->socket_path);
    listener->socket.reset();  // not ours to unlink
    return failure;
  }
  if (::listen(listener->socket.get(), max_connections) < 0) return errno_failure("listen on", listener->socket_path);
  listener->callback = std::move(on_second_instance);
  listener->watch = g_unix_fd_add(listener->socket.get(), G_IO_IN, &Listener::on_accept, listener.get());
  return SingleInstance(Role::primary, std::move(listener));
}

}  // namespace tovi::framework::gtk
