/*
 * Runs the worker pool with real child processes, so that the end of a worker can be seen from
 * outside by its process id. Handing a worker back stores it under its key and starts a reaper on
 * the given executor, and taking it removes it from the pool. Tests that never run their
 * io_context therefore see no reaper at work. The reaper tests either move a manual clock and run
 * the context themselves, or let a second thread run it in real time. Process ids are noted before
 * the hand-back, because the worker is moved into the pool.
 */
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "cloud_model/worker_pool.h"
#include "os/child_process.h"
#include "support/process_gone.h"

using namespace std::chrono_literals;
using tovi::cloud_model::PoolTiming;
using tovi::cloud_model::WorkerKey;

namespace {

// A real child process with the shape the pool needs of a ModelWorker.
struct SleepingWorker {
  tovi::os::ChildProcess process;
  std::chrono::steady_clock::time_point last_used;
  std::optional<pid_t> id() const { return process.id(); }

  static SleepingWorker start() {
    tovi::os::ChildOptions options;
    options.program = "/bin/sleep";
    // The 90 seconds have to be longer than the longest wait below, which is 70 seconds. Otherwise
    // a sleep that ran out by itself would look like a reaped worker.
    options.args = {"90"};
    options.pipe_stdin = false;
    options.pipe_stdout = false;
    auto process = tovi::os::ChildProcess::spawn(options);
    if (!process) throw std::runtime_error("sleep could not be started");
    return SleepingWorker{std::move(*process), {}};
  }
};

using Pool = tovi::cloud_model::WorkerPool<SleepingWorker>;

using tovi::test::process_gone;
bool alive(pid_t pid) { return tovi::test::process_exists(pid); }
bool gone(pid_t pid) { return process_gone(pid); }

// A clock the test moves by hand.
struct ManualClock {
  // The time point is shared, so the function given to the pool sees later calls of advance,
  // although it was copied when the pool was made.
  std::shared_ptr<std::chrono::steady_clock::time_point> at =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  void advance(std::chrono::steady_clock::duration d) { *at += d; }
  PoolTiming timing(std::chrono::steady_clock::duration idle) const {
    PoolTiming t;
    t.idle = idle;
    t.unit = 1ms;
    t.now = [at = at] { return *at; };
    return t;
  }
};

const WorkerKey key{"https://cloud.tovi.example/", "scope-1"};

TEST(WorkerPoolTest, TakeGivesBackTheSameProcessOnceAndOnlyForItsKey) {
  asio::io_context io;
  Pool pool;
  auto worker = SleepingWorker::start();
  pid_t pid = *worker.id();
  pool.hand_back(key, std::move(worker), io.get_executor());
  // Both parts of the key count: here the scope differs, in the next line the base. Neither failed
  // take may disturb the stored worker.
  EXPECT_FALSE(pool.take(WorkerKey{key.base, "scope-2"}));
  EXPECT_FALSE(pool.take(WorkerKey{"https://cloud.tovi.example/other/", key.scope}));
  auto taken = pool.take(key);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id(), pid);
  EXPECT_FALSE(pool.take(key));
  // The pool no longer holds the process, but `taken` does, so it has to be running still.
  EXPECT_TRUE(alive(pid));
}

TEST(WorkerPoolTest, ThirtyThirdHandBackEndsThatWorkerAndLeavesTheOthers) {
  asio::io_context io;
  Pool pool;
  std::vector<pid_t> pooled;
  // Each worker gets a key of its own, since a second hand-back under the same key would replace a
  // worker and the pool would never fill up.
  for (int i = 0; i < 32; ++i) {
    auto worker = SleepingWorker::start();
    pooled.push_back(*worker.id());
    pool.hand_back(WorkerKey{key.base, "job-" + std::to_string(i)}, std::move(worker), io.get_executor());
  }
  auto extra = SleepingWorker::start();
  pid_t refused = *extra.id();
  pool.hand_back(WorkerKey{key.base, "job-32"}, std::move(extra), io.get_executor());
  EXPECT_TRUE(gone(refused));
  EXPECT_EQ(pool.size(), 32u);
  // A full pool refuses the newcomer and does not push out an older worker to make room.
  for (pid_t pid : pooled) EXPECT_TRUE(alive(pid));
  EXPECT_FALSE(pool.take(WorkerKey{key.base, "job-32"}));
}

TEST(WorkerPoolTest, HandBackUnderATakenKeyReplacesAndEndsTheOlderWorker) {
  asio::io_context io;
  Pool pool;
  auto first = SleepingWorker::start();
  pid_t older = *first.id();
  pool.hand_back(key, std::move(first), io.get_executor());
  auto second = SleepingWorker::start();
  pid_t newer = *second.id();
  pool.hand_back(key, std::move(second), io.get_executor());
  EXPECT_TRUE(gone(older));
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.take(key)->id(), newer);
}

TEST(WorkerPoolTest, ReaperEndsAWorkerIdleForTheWholeTimeAndNothingElse) {
  ManualClock clock;
  asio::io_context io;
  Pool pool(clock.timing(50ms));

  // Idle for the whole time: reaped.
  auto idle = SleepingWorker::start();
  pid_t idle_pid = *idle.id();
  pool.hand_back(key, std::move(idle), io.get_executor());
  // The clock stands at exactly 50 ms when the reaper looks, so this also checks that the limit
  // itself already counts as idle.
  clock.advance(50ms);
  // run() returns when the context has no work left, so the reaper has finished before the checks
  // below.
  io.run();
  EXPECT_TRUE(gone(idle_pid));
  EXPECT_EQ(pool.size(), 0u);

  // One unit short of the idle time (whole units, rounded down): kept.
  auto young = SleepingWorker::start();
  pid_t young_pid = *young.id();
  pool.hand_back(key, std::move(young), io.get_executor());
  // 49.999 ms is 49 whole units of 1 ms, one less than the 50 needed.
  clock.advance(49ms + 999us);
  // After run() has ended for lack of work the context counts as stopped, and without restart()
  // the next run() would return at once.
  io.restart();
  io.run();
  EXPECT_TRUE(alive(young_pid));
  EXPECT_EQ(pool.take(key)->id(), young_pid);

  // The reaper of a taken worker finds another process under the key and leaves it.
  auto replaced = SleepingWorker::start();
  pool.hand_back(key, std::move(replaced), io.get_executor());
  auto taken = pool.take(key);
  taken.reset();
  auto other = SleepingWorker::start();
  pid_t other_pid = *other.id();
  asio::io_context never_run;  // the other worker's own reaper stays asleep there
  pool.hand_back(key, std::move(other), never_run.get_executor());
  // By the clock the other worker is now idle far beyond 50 ms, so only the comparison of the
  // processes can keep it alive.
  clock.advance(10s);
  io.restart();
  io.run();
  EXPECT_TRUE(alive(other_pid));
  EXPECT_EQ(pool.size(), 1u);
}

TEST(WorkerPoolTest, AWorkerHandedBackAgainOutlivesItsEarlierReaper) {
  asio::io_context io;
  // The guard keeps run() from returning while no reaper is queued yet.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  PoolTiming timing;
  timing.idle = 2s;
  timing.unit = 1ms;
  Pool pool(timing);

  auto worker = SleepingWorker::start();
  pid_t pid = *worker.id();
  pool.hand_back(key, std::move(worker), io.get_executor());
  // The first reaper is due 2 s after the first hand-back. Taking the worker after 1 s and
  // returning it at once makes the second reaper due at about 3 s, so the two can be told apart.
  std::this_thread::sleep_for(1s);
  auto taken = pool.take(key);
  ASSERT_TRUE(taken);
  // Read before the hand-back, so the measured span cannot come out shorter than the pool's own
  // idle time.
  auto handed_back_again = std::chrono::steady_clock::now();
  pool.hand_back(key, std::move(*taken), io.get_executor());
  taken.reset();

  while (alive(pid) && std::chrono::steady_clock::now() < handed_back_again + 8s) std::this_thread::sleep_for(5ms);
  auto ended = std::chrono::steady_clock::now();
  EXPECT_FALSE(alive(pid));
  // Not the first reaper (due 1 s after the second hand-back) but the second one.
  EXPECT_GE(ended - handed_back_again, 2s);
  // Without the guard, run() returns once its work is done, and only then can the thread be
  // joined.
  guard.reset();
  runner.join();
}

TEST(WorkerPoolTest, TheRealReaperEndsAnIdleWorkerAfterSixtySeconds) {
  EXPECT_EQ(Pool::max_idle, 32u);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  Pool pool;
  auto worker = SleepingWorker::start();
  pid_t pid = *worker.id();
  auto handed_back = std::chrono::steady_clock::now();
  pool.hand_back(key, std::move(worker), io.get_executor());
  while (alive(pid) && std::chrono::steady_clock::now() < handed_back + 70s) std::this_thread::sleep_for(50ms);
  auto ended = std::chrono::steady_clock::now();
  EXPECT_FALSE(alive(pid));
  EXPECT_GE(ended - handed_back, 60s);
  EXPECT_EQ(pool.size(), 0u);
  guard.reset();
  runner.join();
}

}  // namespace
