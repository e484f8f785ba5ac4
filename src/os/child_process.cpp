#include "os/child_process.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovi::os {

namespace {

std::error_code errno_code(int error) { return {error, std::system_category()}; }

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

tl::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(last_errno());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owners for the posix_spawn structures.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Standard stream `target` of the child: one end of `pipe`, or /dev/null.
int route(FileActions& fa, std::optional<Pipe>& pipe, bool child_reads, int target) {
  if (pipe) return posix_spawn_file_actions_adddup2(&fa.actions, child_reads ? pipe->read.get() : pipe->write.get(), target);
  return posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
}

}  // namespace

tl::expected<ChildProcess, std::error_code> ChildProcess::spawn(const ChildOptions& options) {
  if (!options.program.is_absolute()) return tl::unexpected(errno_code(EINVAL));

  std::optional<Pipe> in, out, err;
  for (auto [wanted, pipe] : {std::pair{options.pipe_stdin, &in}, {options.pipe_stdout, &out}, {options.pipe_stderr, &err}}) {
    if (!wanted) continue;
    auto made = make_pipe();
    if (!made) return tl::unexpected(made.error());
    *pipe = std::move(*made);
  }

  FileActions fa;
  int rc = route(fa, in, true, STDIN_FILENO);
  if (rc == 0) rc = route(fa, out, false, STDOUT_FILENO);
  if (rc == 0) rc = route(fa, err, false, STDERR_FILENO);
  if (rc == 0 && options.cwd) rc = posix_spawn_file_actions_addchdir_np(&fa.actions, options.cwd->c_str());
  // Descriptors that some library opened without O_CLOEXEC must not leak either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  if (rc != 0) return tl::unexpected(errno_code(rc));

  // The program ignores SIGPIPE and may block signals in some threads; the child
  // starts with neither.
  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (or chdir) as its return value.
  rc = ::posix_spawn(&pid, options.program.c_str(), &fa.actions, &attr.attr, argv.data(), envp.data());
  if (rc != 0) return tl::unexpected(errno_code(rc));

  ChildProcess child;
  child.pid_ = pid;
  if (in) child.stdin_ = std::move(in->write);
  if (out) child.stdout_ = std::move(out->read);
  if (err) child.stderr_ = std::move(err->read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    drop();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { drop(); }

void ChildProcess::drop() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ < 0) return;
  pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGKILL);
  int status;
  if (::waitpid(pid, &status, WNOHANG) == pid) return;
  // Not gone yet (it may be in the middle of a system call): reap it without making
  // the caller wait.
  try {
    std::thread([pid] {
      int s;
      while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<pid_t> ChildProcess::id() const {
  if (pid_ < 0) return std::nullopt;
  return pid_;
}

tl::expected<void, std::error_code> ChildProcess::write_stdin(std::string_view bytes) {
  if (!stdin_) return tl::unexpected(errno_code(EBADF));
  return write_all(stdin_.get(), bytes);
}

tl::expected<std::size_t, std::error_code> ChildProcess::read_stdout(char* buffer, std::size_t size) {
  if (!stdout_) return tl::unexpected(errno_code(EBADF));
  return read_some(stdout_.get(), buffer, size);
}

tl::expected<std::optional<int>, std::error_code> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  if (pid_ < 0) return tl::unexpected(errno_code(ECHILD));
  int status;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return tl::unexpected(last_errno());
  if (r == 0) return std::optional<int>();
  pid_ = -1;
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

tl::expected<int, std::error_code> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ < 0) return tl::unexpected(errno_code(ECHILD));
  int status;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(last_errno());
  }
  pid_ = -1;
  exit_code_ = exit_code_of(status);
  return *exit_code_;
}

tl::expected<std::optional<int>, std::error_code> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto done = try_wait();
  if (!done || *done) return done;
  // A pidfd becomes readable when the process ends; without one (old kernels), poll.
  UniqueFd pidfd = open_pidfd();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return try_wait();
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
    done = try_wait();
    if (!done || *done) return done;
  }
}

UniqueFd ChildProcess::open_pidfd() const {
  if (pid_ < 0) return UniqueFd();
  // Not inherited by later children: pidfds are always close-on-exec.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

tl::expected<void, std::error_code> ChildProcess::kill() {
  if (pid_ < 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return tl::unexpected(last_errno());
  return {};
}

}  // namespace tovi::os
