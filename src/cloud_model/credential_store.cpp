#include "cloud_model/credential_store.h"

#include <array>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tovi/build_config.h>

#include "crypto/hex.h"
#include "crypto/random.h"
#include "os/child_process.h"
#include "logging/immortal.h"
#include "logging/utf8.h"

extern char** environ;

namespace tovi::cloud_model {

namespace fs = std::filesystem;
using os::ChildProcess;
using os::UniqueFd;

namespace {

CredentialStoreError store_error(std::string_view message, std::string detail) {
  CredentialStoreError error{std::string(message), std::nullopt};
  if (!logging::trim_white_space(detail).empty()) error.detail = std::move(detail);
  return error;
}

CredentialStoreError save_failure(std::string detail) { return store_error(credential_save_message, std::move(detail)); }


// --- the helper process ---------------------------------------------------------------

std::vector<std::string> inherited_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  return env;
}

// Writing to a child that has gone raises SIGPIPE, which would end a process that does
// not ignore it. While this guard lives the signal is blocked in this thread; one that
// arrived meanwhile is taken off the thread again, so the write just fails with EPIPE.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlocked() {
    if (!was_pending_) {
      timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

struct Output {
  std::string out;
  std::string err;
};

// How an exchange with the child ended: its output, or the failure of the input's
// hand-over (the child is then ended unread) or of reading.
struct Exchange {
  Output output;
  std::optional<std::error_code> write_error;
  std::optional<std::error_code> read_error;
};

// Hands `input` to the child's standard input and closes it, while reading standard
// output and standard error to their ends, all in one loop: neither side can fill a pipe
// and stall the other, whatever order the child reads and writes in.
Exchange exchange(ChildProcess& child, std::string_view input) {
  Exchange result;
  int in = child.stdin_pipe().get();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  std::array<pollfd, 3> fds{pollfd{in, POLLOUT, 0}, pollfd{child.stdout_pipe().get(), POLLIN, 0},
                            pollfd{child.stderr_pipe().get(), POLLIN, 0}};
  std::array<std::string*, 3> into{nullptr, &result.output.out, &result.output.err};
  std::array<char, 8192> buffer;
  SigpipeBlocked no_sigpipe;
  auto close_input = [&] {
    child.close_stdin();
    fds[0].fd = -1;
  };
  if (input.empty()) close_input();
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      result.read_error = os::last_errno();
      return result;
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      ssize_t n = ::write(in, input.data(), input.size());
      if (n > 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
        if (input.empty()) close_input();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        result.write_error = n == 0 ? std::make_error_code(std::errc::io_error) : os::last_errno();
        close_input();
        return result;
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto n = os::read_some(fds[i].fd, buffer.data(), buffer.size());
      if (!n) {
        result.read_error = n.error();
        return result;
      }
      if (*n == 0) fds[i].fd = -1;  // the pipe itself is closed with the child
      else into[i]->append(buffer.data(), *n);
    }
  }
  return result;
}

// After a failed hand-over of the input: the child is ended and reaped before returning.
CredentialStoreError terminate_and_reap(ChildProcess& child, std::string detail) {
  if (auto killed = child.kill(); !killed) detail += "; terminating DPAPI child: " + killed.error().message();
  if (auto reaped = child.wait(); !reaped) detail += "; reaping DPAPI child: " + reaped.error().message();
  return save_failure(std::move(detail));
}

// --- folders and files ----------------------------------------------------------------

class DirCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "credential_dir"; }
  std::string message(int) const override { return std::string(not_plain_directory_text); }
};

std::error_code not_plain_directory() { return {1, credential_dir_category()}; }

// mkdir -p with 0700 for every folder it creates; existing folders are left as they are.
tl::expected<void, std::error_code> make_directories(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(os::last_errno());
  }
  return {};
}

tl::expected<std::string, std::error_code> read_file_at(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return tl::unexpected(os::last_errno());
  std::string content;
  std::array<char, 8192> buffer;
  for (;;) {
    auto n = os::read_some(fd.get(), buffer.data(), buffer.size());
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return content;
    content.append(buffer.data(), *n);
  }
}

// A temp file in the same folder, flushed and renamed over the target, so a failed write
// leaves the old sealed key whole.
tl::expected<void, std::error_code> replace_file_at(int dir_fd, const std::string& name, std::string_view bytes) {
  std::string temp = "." + name + "." + crypto::hex_lower(crypto::random_array<8>()) + ".tmp";
  UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return tl::unexpected(os::last_errno());
  auto written = os::write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = tl::unexpected(os::last_errno());
  if (written && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0)
    written = tl::unexpected(os::last_errno());
  if (!written) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return written;
  }
  ::fsync(dir_fd);
  return {};
}

std::string file_detail(const fs::path& file, const std::error_code& error) {
  return file.string() + ": " + error.message();
}

}  // namespace

const std::error_category& credential_dir_category() {
  static const DirCategory category;
  return category;
}

// --- run_dpapi ------------------------------------------------------------------------

CredentialResult<std::string> run_dpapi(const fs::path& sealer, SealerCommand command, std::string_view input) {
  os::ChildOptions options;
  options.program = sealer;
  options.args = {command == SealerCommand::seal ? "seal" : "unseal"};
  options.env = inherited_environment();
  options.pipe_stderr = true;
  auto child = ChildProcess::spawn(options);
  if (!child) return tl::unexpected(save_failure(child.error().message()));

  if (!child->stdin_pipe()) return tl::unexpected(terminate_and_reap(*child, "DPAPI stdin write failed: piped stdin is missing"));
  Exchange done = exchange(*child, input);
  if (done.write_error)
    return tl::unexpected(terminate_and_reap(*child, "DPAPI stdin write failed: " + done.write_error->message()));
  if (done.read_error) return tl::unexpected(save_failure(done.read_error->message()));
  auto code = child->wait();
  if (!code) return tl::unexpected(save_failure(code.error().message()));
  if (*code != 0) return tl::unexpected(save_failure(logging::to_valid_utf8(done.output.err)));
  return logging::to_valid_utf8(done.output.out);
}

// --- folders --------------------------------------------------------------------------

tl::expected<void, std::error_code> ensure_plain_directory(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(os::last_errno());
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(not_plain_directory());
  return {};
}

CredentialResult<CredentialDir> credential_dir(const fs::path& key_folder) {
  fs::path dir = key_folder / ".secrets";
  auto failure = [&](const std::error_code& error) {
    return tl::unexpected(store_error(credential_dir_message, dir.string() + ": " + error.message()));
  };
  auto plain = ensure_plain_directory(dir);
  if (!plain && plain.error() == std::errc::no_such_file_or_directory) {
    if (auto made = make_directories(dir); !made) return failure(made.error());
    plain = ensure_plain_directory(dir);
  }
  if (!plain) return failure(plain.error());
  // Opened without following a link: a folder swapped for a link since the check fails
  // here, and the files are then reached through this descriptor only.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int error = errno;
    return failure(error == ELOOP || error == ENOTDIR ? not_plain_directory()
                                                      : std::error_code(error, std::system_category()));
  }
  return CredentialDir{std::move(dir), std::move(fd)};
}

// --- the store ------------------------------------------------------------------------

CredentialStore::CredentialStore(fs::path sealer) : sealer_(std::move(sealer)) {}

CredentialResult<std::optional<std::string>> CredentialStore::read_credential(const fs::path& key_folder,
                                                                              std::string_view name) {
  auto cache = cache_.lock();
  if (!cache) return tl::unexpected(store_error(cache_unavailable_message, {}));
  Key key{key_folder.native(), std::string(name)};
  if (auto it = (*cache)->find(key); it != (*cache)->end()) return std::optional<std::string>(it->second);

  auto dir = credential_dir(key_folder);
  if (!dir) return tl::unexpected(dir.error());
  std::string file_name = std::string(name) + ".dpapi";
  auto content = read_file_at(dir->fd.get(), file_name);
  if (!content) {
    if (content.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return tl::unexpected(store_error(credential_read_message, file_detail(dir->path / file_name, content.error())));
  }
  if (!logging::is_valid_utf8(*content))
    return tl::unexpected(
        store_error(credential_read_message, (dir->path / file_name).string() + ": stream did not contain valid UTF-8"));

  auto secret = run_dpapi(sealer_, SealerCommand::unseal, *content);
  if (!secret) return tl::unexpected(secret.error());
  std::string value(logging::trim_white_space(*secret));
  (*cache)->insert_or_assign(std::move(key), value);
  return std::optional<std::string>(std::move(value));
}

CredentialResult<void> CredentialStore::write_credential(const fs::path& key_folder, std::string_view name,
                                                         std::string_view value) {
  auto cache = cache_.lock();
  if (!cache) return tl::unexpected(store_error(cache_unavailable_message, {}));
  Key key{key_folder.native(), std::string(name)};
  if (auto it = (*cache)->find(key); it != (*cache)->end()) {
    if (it->second == value) return {};
    (*cache)->erase(it);
  }

  // Sealing comes first, so a failed seal creates no folder.
  auto sealed = run_dpapi(sealer_, SealerCommand::seal, value);
  if (!sealed) return tl::unexpected(sealed.error());
  auto dir = credential_dir(key_folder);
  if (!dir) return tl::unexpected(dir.error());
  std::string file_name = std::string(name) + ".dpapi";
  if (auto written = replace_file_at(dir->fd.get(), file_name, logging::trim_white_space(*sealed)); !written)
    return tl::unexpected(save_failure(file_detail(dir->path / file_name, written.error())));
  (*cache)->insert_or_assign(std::move(key), std::string(value));
  return {};
}

void CredentialStore::poison_for_test() {
  try {
    auto cache = cache_.lock();
    throw std::runtime_error("a holder of the credential cache ended abnormally");
  } catch (const std::runtime_error&) {
    // Expected: the guard saw the exception unwind through its holder and marked the cache poisoned.
    assert(cache_.is_poisoned());
  }
}

fs::path sealer_beside_program() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  // Without it the relative name fails to start (the child needs an absolute path),
  // which is the store's ordinary save failure; PATH is never searched.
  if (error) return fs::path(build::keyseal_name);
  return self.parent_path() / build::keyseal_name;
}

CredentialStore& credential_store() {
  // Never destroyed: a claim-loop thread may still read a key while the process exits.
  static logging::Immortal<CredentialStore> store(sealer_beside_program());
  return store.value;
}

}  // namespace tovi::cloud_model
