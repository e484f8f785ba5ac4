#pragma once

// The model worker process: the outside program `tovi-model-worker` beside our own
// executable, started with "--session", its standard input and output as pipes and an
// environment of `SystemRoot` alone. One request line goes in, the reply comes back on
// standard output; the MCP jobs, the inference jobs and the worker pool share this unit.
//
// A ModelWorker has one owner at a time and is moved between owners; dropping it closes
// both pipes and kills the process, which is then reaped in the background by its pid.
// Its pipe I/O runs on the asio executor it was spawned with, one operation at a time.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <tl/expected.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "os/child_process.h"

namespace tovi::cloud_model {

// The kinds of I/O error the worker's log lines name, in upper camel case.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  InvalidInput,
  TimedOut,
  WriteZero,
  StorageFull,
  ArgumentListTooLong,
  Interrupted,
  OutOfMemory,
  UnexpectedEof,
  Other,
  Uncategorized,
};

std::string_view kind_name(IoErrorKind kind);

// An I/O error of the worker's process or pipes: a kind, and the errno when the
// operating system reported it (errors we make ourselves carry none).
// A type of its own, not Result's Error: the log line names both the kind and the errno.
struct WorkerIoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<int> os_code;

  static WorkerIoError from_errno(int code);
  static WorkerIoError from(const std::error_code& error);
  static WorkerIoError of(IoErrorKind kind) { return {kind, std::nullopt}; }
};

template <typename T>
using WorkerResult = tl::expected<T, WorkerIoError>;

// The buffered reader over the worker's standard output. Bytes read from the pipe beyond
// what one call consumed stay here and start the next call on the same worker.
class WorkerOutput {
 public:
  static constexpr std::size_t capacity = 8192;

  explicit WorkerOutput(asio::posix::stream_descriptor pipe);

  // Exactly out.size() bytes; UnexpectedEof when the output ends first.
  asio::awaitable<WorkerResult<void>> read_exact(char* out, std::size_t size);
  // The bytes up to and including the next "\n", or up to the end of the output; empty
  // only when the output has ended. No length limit.
  asio::awaitable<WorkerResult<std::string>> read_line();

  // Bytes waiting in the buffer.
  std::size_t buffered() const { return end_ - begin_; }
  // The same bytes, for a reader that scans them in place; consume(n) drops the first n
  // once they are used. Valid until the next read or fill.
  std::string_view buffered_bytes() const { return {buffer_.get() + begin_, buffered()}; }
  void consume(std::size_t n) { begin_ += std::min(n, buffered()); }
  // Refills the empty buffer with one read; 0 at the end of the output.
  asio::awaitable<WorkerResult<std::size_t>> fill();

 private:
  asio::posix::stream_descriptor pipe_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class ModelWorker {
 public:
  ModelWorker(os::ChildProcess process, asio::posix::stream_descriptor input, WorkerOutput output);
  ModelWorker(ModelWorker&&) noexcept = default;
  ModelWorker& operator=(ModelWorker&&) noexcept = default;
  ~ModelWorker() = default;  // pipes closed, then the process is killed and reaped

  // The pid while the process has not been waited for to completion.
  std::optional<pid_t> id() const { return process_.id(); }
  os::ChildProcess& process() { return process_; }
  WorkerOutput& output() { return output_; }

  // Writes the whole line to standard input (a pipe has nothing further to flush).
  // BrokenPipe when the input is closed; WriteZero when the pipe took no bytes.
  asio::awaitable<WorkerResult<void>> write_line(std::string_view line);
  void close_stdin();

  // Set at the start, and again when the pool takes the worker back.
  std::chrono::steady_clock::time_point last_used;

 private:
  os::ChildProcess process_;  // declared first: destroyed after the pipes
  asio::posix::stream_descriptor input_;
  WorkerOutput output_;
};

// Starts the worker that lies beside our own executable (found through /proc/self/exe).
WorkerResult<ModelWorker> spawn_model_worker(asio::any_io_executor executor);
// The same for a given path of our own executable (tests put a copy elsewhere).
WorkerResult<ModelWorker> spawn_model_worker(asio::any_io_executor executor, const std::filesystem::path& own_executable);

// The worker's environment: "SystemRoot=..." when we have it, nothing else.
std::vector<std::string> model_worker_environment();

// "[desktop-mcp] {op} failed kind={kind} os_code={code}" at Warn.
void log_worker_io_failure(std::string_view op, const WorkerIoError& error);

// After a pipe failure: logs it, closes the worker's input and waits up to `grace` for
// the process to exit, then logs the exit code, a failed wait, or that it still runs.
// The worker is not killed here; its owner drops it afterwards.
asio::awaitable<void> await_worker_exit(std::string_view op, WorkerIoError error, ModelWorker& worker,
                                        std::chrono::milliseconds grace = std::chrono::milliseconds(500));

}  // namespace tovi::cloud_model
