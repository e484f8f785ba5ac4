/*
 * Starts the worker program that sits beside this executable and talks to it over its stdin and
 * stdout pipes on the event loop. spawn_model_worker builds a ModelWorker from the process and its
 * two pipes; requests then go out through write_line and replies come back through WorkerOutput's
 * buffer. Failures travel as WorkerIoError values, a kind plus the errno where there is one, not
 * as exceptions. After a failed exchange, await_worker_exit logs the error, closes stdin and
 * reports how the worker ended.
 */
#include "cloud_model/model_worker.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "logging/log.h"
#include "tovi/build_config.h"

namespace tovi::cloud_model {

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing it.
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// End of file is tested first because it belongs to an asio category of its own, which
// WorkerIoError::from would turn into Other.
WorkerIoError io_error_of(const std::error_code& error) {
  if (error == asio::error::eof) return WorkerIoError::of(IoErrorKind::UnexpectedEof);
  return WorkerIoError::from(error);
}

tl::expected<std::filesystem::path, WorkerIoError> own_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return tl::unexpected(WorkerIoError::from(error));
  return path;
}

}  // namespace

// With no default label, compilers that warn about unhandled enumerators point here when a kind is
// added.
std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Other";
}

// The number is kept beside the kind, so a code without a case still shows in the log: EMFILE
// gives Uncategorized with 24 on Linux.
WorkerIoError WorkerIoError::from_errno(int code) {
  IoErrorKind kind = IoErrorKind::Uncategorized;
  switch (code) {
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case EPERM:
    case EACCES: kind = IoErrorKind::PermissionDenied; break;
    case ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
    case ECONNRESET: kind = IoErrorKind::ConnectionReset; break;
    case EPIPE: kind = IoErrorKind::BrokenPipe; break;
    case EEXIST: kind = IoErrorKind::AlreadyExists; break;
    case EAGAIN: kind = IoErrorKind::WouldBlock; break;
    case ENOTDIR: kind = IoErrorKind::NotADirectory; break;
    case EISDIR: kind = IoErrorKind::IsADirectory; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
    case ENOSPC: kind = IoErrorKind::StorageFull; break;
    case E2BIG: kind = IoErrorKind::ArgumentListTooLong; break;
    case EINTR: kind = IoErrorKind::Interrupted; break;
    case ENOMEM: kind = IoErrorKind::OutOfMemory; break;
    default: break;
  }
  return {kind, code};
}

// Only values of these categories are errno numbers. Asio's end of file, for one, has the value 2
// in its own category and would pass for ENOENT.
WorkerIoError WorkerIoError::from(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category() ||
      error.category() == asio::system_category())
    return from_errno(error.value());
  return of(IoErrorKind::Other);
}

// ---- WorkerOutput ---------------------------------------------------------------------

WorkerOutput::WorkerOutput(asio::posix::stream_descriptor pipe)
    : pipe_(std::move(pipe)), buffer_(std::make_unique<char[]>(capacity)) {}

// Overwrites the buffer, so call it only when buffered() is 0 or unread bytes are lost. The end of
// the pipe is the value 0, not an error, because read_exact and read_line treat it differently.
asio::awaitable<WorkerResult<std::size_t>> WorkerOutput::fill() {
  // Reset before the read, so that a failure leaves an empty buffer and not stale bytes.
  begin_ = end_ = 0;
  if (!pipe_.is_open()) co_return tl::unexpected(WorkerIoError::of(IoErrorKind::BrokenPipe));
  auto [error, n] = co_await pipe_.async_read_some(asio::buffer(buffer_.get(), capacity), as_result);
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return tl::unexpected(io_error_of(error));
  end_ = n;
  co_return n;
}

// Takes buffered bytes first and refills as needed: for 4 bytes with 3 buffered it copies 3,
// fills, then copies 1 and leaves the rest for the next read. After an error, `out` may be partly
// written and those bytes are consumed.
asio::awaitable<WorkerResult<void>> WorkerOutput::read_exact(char* out, std::size_t size) {
  while (size > 0) {
    if (buffered() == 0) {
      auto filled = co_await fill();
      if (!filled) co_return tl::unexpected(filled.error());
      if (*filled == 0) co_return tl::unexpected(WorkerIoError::of(IoErrorKind::UnexpectedEof));
    }
    std::size_t n = std::min(size, buffered());
    std::memcpy(out, buffer_.get() + begin_, n);
    begin_ += n;
    out += n;
    size -= n;
  }
  co_return WorkerResult<void>{};
}

// The line keeps its "\n". A result without one means the pipe ended first, and an empty result
// that it ended with nothing left; a read error discards the part gathered so far.
asio::awaitable<WorkerResult<std::string>> WorkerOutput::read_line() {
  std::string line;
  for (;;) {
    if (buffered() == 0) {
      auto filled = co_await fill();
      if (!filled) co_return tl::unexpected(filled.error());
      if (*filled == 0) co_return line;
    }
    const char* start = buffer_.get() + begin_;
    const char* newline = static_cast<const char*>(std::memchr(start, '\n', buffered()));
    // With "ab\ncd" buffered, n is 3: "ab\n" is returned and "cd" stays for the next call.
    std::size_t n = newline ? static_cast<std::size_t>(newline - start) + 1 : buffered();
    line.append(start, n);
    begin_ += n;
    if (newline) co_return line;
  }
}

// ---- ModelWorker ----------------------------------------------------------------------

ModelWorker::ModelWorker(os::ChildProcess process, asio::posix::stream_descriptor input, WorkerOutput output)
    : last_used(std::chrono::steady_clock::now()),
      process_(std::move(process)),
      input_(std::move(input)),
      output_(std::move(output)) {}

// Adds no line break, so the text must bring its own. The view is used across suspensions: the
// caller keeps the text alive until the call completes.
asio::awaitable<WorkerResult<void>> ModelWorker::write_line(std::string_view line) {
  if (!input_.is_open()) co_return tl::unexpected(WorkerIoError::of(IoErrorKind::BrokenPipe));
  while (!line.empty()) {
    auto [error, n] = co_await input_.async_write_some(asio::buffer(line.data(), line.size()), as_result);
    if (error) co_return tl::unexpected(io_error_of(error));
    if (n == 0) co_return tl::unexpected(WorkerIoError::of(IoErrorKind::WriteZero));
    // A pipe may accept only part of the text; the loop goes on with the remainder.
    line.remove_prefix(n);
  }
  co_return WorkerResult<void>{};
}

// Gives the worker end of input on its stdin; a later write_line returns BrokenPipe.
void ModelWorker::close_stdin() {
  std::error_code ignored;
  input_.close(ignored);
}

// No other variable of this process enters the list, which is empty when SystemRoot is not set.
std::vector<std::string> model_worker_environment() {
  std::vector<std::string> env;
  if (const char* root = std::getenv("SystemRoot")) env.push_back(std::string("SystemRoot=") + root);
  return env;
}

WorkerResult<ModelWorker> spawn_model_worker(asio::any_io_executor executor) {
  auto own = own_executable_path();
  if (!own) return tl::unexpected(own.error());
  return spawn_model_worker(std::move(executor), *own);
}

WorkerResult<ModelWorker> spawn_model_worker(asio::any_io_executor executor, const std::filesystem::path& own_executable) {
  auto program = own_executable;
  // Only the last path component changes, so the worker is looked up in the folder of the given
  // executable.
  program.replace_filename(std::string(build::worker_name));
  // A bare file name has no folder to serve as the working directory below.
  if (!program.has_parent_path() || program.parent_path().empty())
    return tl::unexpected(WorkerIoError::of(IoErrorKind::InvalidInput));

  os::ChildOptions options;
  options.program = program;
  options.args = {"--session"};
  options.env = model_worker_environment();
  options.cwd = program.parent_path();
  auto child = os::ChildProcess::spawn(options);
  if (!child) return tl::unexpected(WorkerIoError::from(child.error()));
  if (!child->stdin_pipe() || !child->stdout_pipe()) return tl::unexpected(WorkerIoError::of(IoErrorKind::BrokenPipe));

  // The pipes move into descriptors of the event loop; the process keeps the pid.
  std::error_code error;
  asio::posix::stream_descriptor input(executor);
  // release() gives up the pipe's ownership, so that the descriptor alone closes it from then on.
  input.assign(child->stdin_pipe().release(), error);
  if (error) return tl::unexpected(WorkerIoError::from(error));
  asio::posix::stream_descriptor output(executor);
  output.assign(child->stdout_pipe().release(), error);
  if (error) return tl::unexpected(WorkerIoError::from(error));
  return ModelWorker(std::move(*child), std::move(input), WorkerOutput(std::move(output)));
}

// ---- Logging after a failure ----------------------------------------------------------

void log_worker_io_failure(std::string_view op, const WorkerIoError& error) {
  // An ENOENT failure is logged as kind=NotFound os_code=Some(2).
  std::string code = error.os_code ? fmt::format("Some({})", *error.os_code) : std::string("None");
  logging::warn(logging::target::cloud_model, "[desktop-mcp] {} failed kind={} os_code={}", op, kind_name(error.kind),
                code);
}

// Only observes the worker and never kills it, so it may still be running on return. `worker` is
// held by reference and must outlive the coroutine.
asio::awaitable<void> await_worker_exit(std::string_view op, WorkerIoError error, ModelWorker& worker,
                                        std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  log_worker_io_failure(op, error);
  worker.close_stdin();

  auto executor = co_await asio::this_coro::executor;
  // Two levels: the outer one is empty when the query itself failed, the inner one while the
  // process is still running. A worker that has already ended skips the wait.
  auto exited = worker.process().try_wait();
  if (exited && !*exited) {
    // Bounded wait: the pidfd turns readable when the process ends.
    os::UniqueFd pidfd = worker.process().open_pidfd();
    if (pidfd) {
      asio::posix::stream_descriptor watch(executor, pidfd.release());
      asio::steady_timer timer(executor, grace);
      auto ended = watch.async_wait(asio::posix::descriptor_base::wait_read, as_result);
      auto timed_out = timer.async_wait(as_result);
      // Whichever finishes first cancels the other. Since errors arrive as values, a failed wait
      // also counts as finished.
      co_await (std::move(ended) || std::move(timed_out));
    } else {
      // Without a pidfd nothing signals the exit, so the full grace time passes even if the worker
      // ends early.
      asio::steady_timer timer(executor, grace);
      co_await timer.async_wait(as_result);
    }
    // Neither the pidfd nor the timer yields an exit status, so the process is asked again.
    exited = worker.process().try_wait();
  }
  if (!exited) {
    log_worker_io_failure("wait", WorkerIoError::from(exited.error()));
  } else if (*exited) {
    // The same 32 bits are logged signed and in hex: -1 appears as exit_code=-1
    // exit_hex=0xFFFFFFFF.
    auto bits = static_cast<std::uint32_t>(**exited);
    logging::warn(logging::target::cloud_model, "[desktop-mcp] worker exit_code={} exit_hex=0x{:08X}",
                  static_cast<std::int32_t>(bits), bits);
  } else {
    logging::warn(logging::target::cloud_model, "[desktop-mcp] worker still running after pipe failure");
  }
}

}  // namespace tovi::cloud_model
