#include "cloud_model/model_worker.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/wait.h>

#include "support/log_capture.h"
#include "support/model_worker/worker_folder.h"

namespace tovi::cloud_model {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::WorkerFolder;

// Runs one coroutine to its end on the calling thread and returns its value, or rethrows what it
// threw.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // An io_context that ran out of work stays stopped. Without the restart, the second call's
  // io.run() would return at once and future.get() would wait for ever.
  io.restart();
  io.run();
  return future.get();
}

// An MCP-shaped request whose reply the stand-in takes from `script` (null: "OK\n\n").
std::string request_line(const nlohmann::json& script) {
  // dump() escapes newlines inside the script, so the "\n" added after it is the only real one and
  // the request stays a single line.
  nlohmann::json request = {{"mcp", {{"arguments", {{"standin", script}}}}}, {"operation", "desktop-mcp"}};
  return request.dump() + "\n";
}

// The script of one request: its steps, in order.
nlohmann::json steps(std::vector<nlohmann::json> list) { return nlohmann::json(std::move(list)); }

// Waits, without reaping it, until the process has ended.
bool wait_until_ended(pid_t pid) {
  // WNOWAIT leaves the ended process as a zombie, so the worker object can still collect its exit
  // code. With WNOHANG, waitid also returns 0 when nothing has ended yet; si_pid then stays 0,
  // which is why it is compared. 1000 tries of 5 ms make about five seconds.
  for (int i = 0; i < 1000; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid)
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Waits until no process has the pid any more (killed and reaped).
bool wait_until_gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    // Signal 0 only asks whether the process exists. A zombie still does, so ESRCH means that it
    // was reaped as well as ended.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class ModelWorkerTest : public ::testing::Test {
 protected:
  // By default, writing to a pipe whose reader has died kills the writing process, here the test
  // program. With the signal ignored, the write fails with EPIPE, which the tests can check.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  ModelWorker spawn() {
    auto worker = spawn_model_worker(io.get_executor(), folder.own_executable());
    // Throwing ends the test body, as there is no worker to go on with; the test framework reports
    // it as a failure.
    if (!worker) throw std::runtime_error(std::string(kind_name(worker.error().kind)));
    return std::move(*worker);
  }
  // Takes exactly `size` bytes; more that has already arrived stays buffered for the next read. A
  // worker that writes less and stays alive would leave this waiting.
  std::string reply(ModelWorker& worker, std::size_t size) {
    std::string bytes(size, '\0');
    auto read = run(io, worker.output().read_exact(bytes.data(), size));
    EXPECT_TRUE(read.has_value());
    return bytes;
  }

  asio::io_context io;
  WorkerFolder folder;
  LogCapture log;
};

TEST_F(ModelWorkerTest, StartsBesideTheProgramWithOneArgumentNullStderrAndOnlyTheStandardStreams) {
  ::setenv("SystemRoot", "/opt/system-root", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  auto worker = spawn();
  ::unsetenv("SystemRoot");
  ASSERT_TRUE(run(io, worker.write_line(request_line(nullptr))).has_value());
  EXPECT_EQ(reply(worker, 4), "OK\n\n");

  auto starts = folder.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["pid"], *worker.id());
  EXPECT_EQ(starts[0]["argv"], nlohmann::json({folder.worker_path().string(), "--session"}));
  EXPECT_EQ(starts[0]["cwd"], folder.path().string());
  // The whole list is compared, so PATH, set above, must not have been passed on.
  EXPECT_EQ(starts[0]["env"], nlohmann::json({"SystemRoot=/opt/system-root"}));
  // A descriptor inherited by mistake from the test process would show up here as a further
  // number.
  EXPECT_EQ(starts[0]["fds"], nlohmann::json({0, 1, 2}));
  EXPECT_EQ(starts[0]["stderr"], "/dev/null");
  ASSERT_EQ(folder.requests().size(), 1u);
  EXPECT_EQ(folder.requests()[0]["line"].get<std::string>() + "\n", request_line(nullptr));
  EXPECT_TRUE(log.messages().empty());  // spawning writes no log line
}

TEST_F(ModelWorkerTest, WithoutSystemRootTheEnvironmentIsEmpty) {
  ::unsetenv("SystemRoot");
  auto worker = spawn();
  ASSERT_TRUE(run(io, worker.write_line(request_line(nullptr))).has_value());
  EXPECT_EQ(reply(worker, 4), "OK\n\n");
  EXPECT_EQ(folder.starts().at(0)["env"], nlohmann::json::array());
}

TEST_F(ModelWorkerTest, SpawnFailures) {
  WorkerFolder empty(false);
  auto missing = spawn_model_worker(io.get_executor(), empty.own_executable());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  // 2 is ENOENT, reported by the system; the next case fails without any system code.
  EXPECT_EQ(missing.error().os_code, 2);
  log_worker_io_failure("spawn", missing.error());
  EXPECT_TRUE(log.has("WARN  [desktop-mcp] spawn failed kind=NotFound os_code=Some(2)"));

  // A bare file name has no parent folder, so there is no place to look for the worker beside it.
  auto no_parent = spawn_model_worker(io.get_executor(), "tovi-bot");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(no_parent.error().os_code, std::nullopt);
  log_worker_io_failure("spawn", no_parent.error());
  EXPECT_TRUE(log.has("[desktop-mcp] spawn failed kind=InvalidInput os_code=None"));
}

TEST_F(ModelWorkerTest, BytesBeyondOneReplyStartTheNextRead) {
  auto worker = spawn();
  ASSERT_TRUE(run(io, worker.write_line(request_line(steps({{{"write", "OK\n\nRPC\nrest"}}})))).has_value());
  EXPECT_EQ(reply(worker, 4), "OK\n\n");
  // The next job's reply starts with what the first one left, without another request.
  EXPECT_EQ(reply(worker, 4), "RPC\n");
  // The worker wrote 12 bytes and the two replies took 4 each, which leaves the 4 of "rest".
  EXPECT_EQ(worker.output().buffered(), 4u);
  // The new output begins with the newline that "rest" was lacking, so the first line read is
  // joined from two separate writes.
  ASSERT_TRUE(run(io, worker.write_line(request_line(steps({{{"write", "\nOK\n"}}})))).has_value());
  EXPECT_EQ(run(io, worker.output().read_line()).value(), "rest\n");
  EXPECT_EQ(run(io, worker.output().read_line()).value(), "OK\n");
}

TEST_F(ModelWorkerTest, LinesLongerThanTheBufferAndTheEndOfTheOutput) {
  auto worker = spawn();
  nlohmann::json script = nlohmann::json::array();
  script.push_back({{"write", "x"}, {"repeat", 20000}});
  script.push_back({{"write", "\nlast"}});
  script.push_back({{"close_stdout", true}});
  ASSERT_TRUE(run(io, worker.write_line(request_line(script))).has_value());
  EXPECT_EQ(run(io, worker.output().read_line()).value(), std::string(20000, 'x') + "\n");
  // A last line without a newline is returned as it is. After that "" means the end of the output;
  // it cannot be mistaken for an empty line, which would be "\n".
  EXPECT_EQ(run(io, worker.output().read_line()).value(), "last");
  EXPECT_EQ(run(io, worker.output().read_line()).value(), "");
  char four[4];
  auto eof = run(io, worker.output().read_exact(four, 4));
  ASSERT_FALSE(eof.has_value());
  // Where read_line reports the end as an empty string, read_exact makes it an error, since it
  // cannot deliver the 4 bytes. No system call failed, so there is no code.
  EXPECT_EQ(eof.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(eof.error().os_code, std::nullopt);
}

TEST_F(ModelWorkerTest, AWorkerThatDiedBetweenJobsFailsTheWriteWithBrokenPipeAndLogsItsExitCode) {
  auto worker = spawn();
  ASSERT_TRUE(run(io, worker.write_line(request_line(steps({{{"write", "OK\n\n"}}, {{"exit", 1}}})))).has_value());
  EXPECT_EQ(reply(worker, 4), "OK\n\n");
  // Until the worker is really dead the pipe still has a reader and the write could succeed. It
  // must not be reaped here, or its exit code would be lost to await_worker_exit.
  ASSERT_TRUE(wait_until_ended(*worker.id()));

  auto written = run(io, worker.write_line(request_line(nullptr)));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(written.error().os_code, 32);
  run(io, await_worker_exit("stdin", written.error(), worker));
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "WARN  [desktop-mcp] stdin failed kind=BrokenPipe os_code=Some(32)");
  EXPECT_EQ(messages[1], "WARN  [desktop-mcp] worker exit_code=1 exit_hex=0x00000001");
  EXPECT_EQ(worker.id(), std::nullopt);  // waited for to completion
}

TEST_F(ModelWorkerTest, AWorkerKilledByASignalExitsWith128PlusTheSignal) {
  auto worker = spawn();
  // Signal 9 gives 128 + 9 = 137, which is 0x89 in the second log line.
  ASSERT_TRUE(run(io, worker.write_line(request_line(steps({{{"signal", 9}}})))).has_value());
  char four[4];
  auto read = run(io, worker.output().read_exact(four, 4));
  ASSERT_FALSE(read.has_value());
  run(io, await_worker_exit("stdout", read.error(), worker));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "WARN  [desktop-mcp] stdout failed kind=UnexpectedEof os_code=None",
                                "WARN  [desktop-mcp] worker exit_code=137 exit_hex=0x00000089"}));
}

TEST_F(ModelWorkerTest, AWorkerStillRunningAfterItsInputClosedIsLoggedAfterTheGraceAndKilledWhenDropped) {
  auto worker = spawn();
  // The worker lingers for a minute, far longer than the grace, so it cannot end by itself during
  // the test.
  ASSERT_TRUE(run(io, worker.write_line(request_line(steps({{{"write", "OK\n\n"}}, {{"linger_ms", 60000}}})))).has_value());
  EXPECT_EQ(reply(worker, 4), "OK\n\n");
  pid_t pid = *worker.id();

  auto started = std::chrono::steady_clock::now();
  // The error is made by hand: the pipes still work, and only the waiting and the logging are
  // under test.
  run(io, await_worker_exit("stdout", WorkerIoError::of(IoErrorKind::UnexpectedEof), worker));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 500ms);  // the real grace
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(log.messages().back(), "WARN  [desktop-mcp] worker still running after pipe failure");
  // An id still present means the process has not been waited for, so the object remains
  // responsible for it.
  EXPECT_EQ(worker.id(), pid);  // not terminated there

  { ModelWorker dropped = std::move(worker); }
  // Destroying the moved-to object must both kill and reap the process. The pid was saved earlier
  // because `worker` has been moved from.
  EXPECT_TRUE(wait_until_gone(pid));
  EXPECT_TRUE(folder.exits().empty());  // killed, not ended on its own
}

TEST_F(ModelWorkerTest, AClosedInputIsABrokenPipeWithoutCode) {
  auto worker = spawn();
  worker.close_stdin();
  auto written = run(io, worker.write_line("{}\n"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, IoErrorKind::BrokenPipe);
  // The refusal comes from the closed input itself and not from a failed system call, unlike the
  // write to a dead worker, which carries code 32.
  EXPECT_EQ(written.error().os_code, std::nullopt);
}

TEST(WorkerIoError, KindsOfSystemErrors) {
  struct Case {
    int code;
    std::string_view kind;
  };
  // EIO stands for the codes without a kind of their own: they share "Uncategorized", and os_code
  // still tells them apart.
  for (auto [code, kind] : {Case{ENOENT, "NotFound"}, Case{EACCES, "PermissionDenied"}, Case{EPIPE, "BrokenPipe"},
                            Case{EINVAL, "InvalidInput"}, Case{ETIMEDOUT, "TimedOut"}, Case{EIO, "Uncategorized"}}) {
    auto error = WorkerIoError::from_errno(code);
    EXPECT_EQ(kind_name(error.kind), kind) << code;
    EXPECT_EQ(error.os_code, code);
  }
}

}  // namespace
}  // namespace tovi::cloud_model
