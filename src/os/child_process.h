#pragma once

// A started child process that this object owns. The program is started by its
// path (never looked up in PATH), with exactly the given environment and working
// folder, standard input and output as pipes, standard error to /dev/null or a pipe.
// No other descriptor of ours reaches the child, and the signal mask and ignored
// signals are reset for it. Dropping the object closes the pipes, kills the process
// if it has not been waited for, and reaps it by its own pid (never waitpid(-1)),
// without blocking the caller.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>
#include <tl/expected.hpp>

#include "os/unique_fd.h"

namespace tovi::os {

struct ChildOptions {
  std::filesystem::path program;  // absolute path; also the child's argv[0]
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // "NAME=value" entries, the whole environment
  std::optional<std::filesystem::path> cwd;
  bool pipe_stdin = true;    // else /dev/null
  bool pipe_stdout = true;   // else /dev/null
  bool pipe_stderr = false;  // else /dev/null
};

class ChildProcess {
 public:
  // Errors carry the errno of the failed step (exec failures included: a missing
  // program is ENOENT).
  static tl::expected<ChildProcess, std::error_code> spawn(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The pid while the process has not been reaped; none afterwards.
  std::optional<pid_t> id() const;

  // Pipe ends (invalid when not piped or already closed).
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }
  void close_stdin() { stdin_.reset(); }

  tl::expected<void, std::error_code> write_stdin(std::string_view bytes);
  // Up to `size` bytes; 0 at end of file.
  tl::expected<std::size_t, std::error_code> read_stdout(char* buffer, std::size_t size);

  // Exit status as a code: the exit code, or 128 + signal number when a signal ended
  // it. try_wait() gives none while it runs; wait_for() gives none on time-out.
  tl::expected<std::optional<int>, std::error_code> try_wait();
  tl::expected<int, std::error_code> wait();
  tl::expected<std::optional<int>, std::error_code> wait_for(std::chrono::milliseconds timeout);

  // A pidfd of the process (readable once it has ended), for bounded waits on an event
  // loop; invalid when it has been reaped or the kernel has no pidfds.
  UniqueFd open_pidfd() const;

  // SIGKILL, if it has not been reaped yet (then wait() gives 128 + 9).
  tl::expected<void, std::error_code> kill();

 private:
  ChildProcess() = default;
  void drop();

  pid_t pid_ = -1;  // -1 once reaped
  std::optional<int> exit_code_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace tovi::os
