/*
 * Exercises the coroutine runtime and the thread pool it uses for blocking work. Tasks are spawned
 * on a Runtime, hand blocking functions to run_blocking() and report to the test thread through
 * promises, which are read with a time limit. The pool is also tested directly: growth under jobs
 * that depend on each other, reuse of idle threads, and the end of unused ones. The shutdown tests
 * measure time, because the danger there is waiting for work that never ends.
 */
#include "framework/app/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>

#include <asio/steady_timer.hpp>

namespace tovi::framework {
namespace {

using namespace std::chrono_literals;

// Waits for a future with a bound, so a broken pool fails the test instead of hanging it.
template <typename T>
T get_within(std::future<T>& f, std::chrono::milliseconds bound = 5s) {
  // The exception makes the test fail. A future that is ready may also throw here, when the work
  // stored an exception in it.
  if (f.wait_for(bound) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

TEST(Runtime, BlockingResultsAndExceptionsReachTheTaskOnItsExecutor) {
  Runtime rt(2);
  std::promise<std::string> done;
  auto future = done.get_future();
  // The coroutine and the blocking jobs both write to its locals without a lock. This works
  // because the coroutine is suspended while a job runs.
  rt.spawn([&]() -> asio::awaitable<void> {
    std::string log;
    auto caller = std::this_thread::get_id();
    std::thread::id job_thread;
    int v = co_await rt.run_blocking([&] {
      job_thread = std::this_thread::get_id();
      return 41;
    });
    log += std::to_string(v + 1);
    // The job must run on another thread than the worker that the task was on when it started.
    log += job_thread != caller ? " elsewhere" : " same";
    co_await rt.run_blocking([&] { log += " void"; });
    try {
      // The exception crosses from the pool's thread into the task, where co_await throws it with
      // its type intact.
      co_await rt.run_blocking([]() -> int { throw std::invalid_argument("bad input"); });
    } catch (const std::invalid_argument& e) {
      log += std::string(" caught ") + e.what();
    }
    // A move-only result.
    auto owned = co_await rt.run_blocking([] { return std::make_unique<int>(7); });
    log += " " + std::to_string(*owned);
    done.set_value(log);
  });
  EXPECT_EQ(get_within(future), "42 elsewhere void caught bad input 7");
}

TEST(Runtime, AwaitingBlockingWorkDoesNotHoldAWorker) {
  // One worker only: the second task can run only if the first one's blocking wait
  // left the worker free.
  Runtime rt(1);
  std::promise<void> second_ran;
  auto gate = second_ran.get_future().share();
  std::promise<bool> first_done;
  auto result = first_done.get_future();
  rt.spawn([&, gate]() -> asio::awaitable<void> {
    auto wait_for_second = [gate] { return gate.wait_for(5s) == std::future_status::ready; };  // named: g++ 12
    // If the wait held the only worker, the second task could not open the gate; after 5 seconds
    // the job would return false and the test would fail.
    bool ok = co_await rt.run_blocking(std::move(wait_for_second));
    first_done.set_value(ok);
  });
  rt.spawn([&]() -> asio::awaitable<void> {
    second_ran.set_value();
    co_return;
  });
  EXPECT_TRUE(get_within(result));
}

TEST(BlockingPool, GrowsSoThatJobsWaitingForEachOtherAllRun) {
  // Every job waits until all have started: with a fixed small pool this never ends.
  constexpr int jobs = 40;
  BlockingPool pool(512, 200ms);
  std::latch all_started(jobs);
  std::atomic<int> finished{0};
  std::promise<void> done;
  for (int i = 0; i < jobs; ++i) {
    // Each job counts itself in and then waits for the other 39, so all 40 need a thread at the
    // same time. The wait has a limit, so the jobs end even if the pool does not grow.
    ASSERT_TRUE(pool.submit([&] {
      all_started.count_down();
      if (!all_started.try_wait()) {
        auto until = std::chrono::steady_clock::now() + 5s;
        while (!all_started.try_wait() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      }
      // The atomic increment lets exactly one job, the last, see the full count. That matters
      // because setting a promise twice throws.
      if (all_started.try_wait() && ++finished == jobs) done.set_value();
    }));
  }
  auto f = done.get_future();
  get_within(f);
  EXPECT_EQ(finished.load(), jobs);
  EXPECT_GE(pool.thread_count(), 1u);
  // Idle threads end after the keep-alive.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPool, ReusesIdleThreadsAndSurvivesAThrowingJob) {
  BlockingPool pool(512, 5s);
  std::set<std::thread::id> threads;
  std::mutex m;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    auto f = ran.get_future();
    pool.submit([&, i] {
      {
        // The jobs may run on different threads, so the set is guarded.
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
      }
      ran.set_value();
      // Thrown after the promise is set, so the test goes on at once while the pool deals with the
      // exception.
      if (i == 0) throw std::runtime_error("a job that throws");
    });
    get_within(f);
    // Let the thread go back to waiting before the next job.
    auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until && pool.thread_count() != 1) std::this_thread::sleep_for(1ms);
    // The count alone does not show whether the thread is idle again, so it gets a moment more.
    std::this_thread::sleep_for(2ms);
  }
  // Twenty jobs may use two threads at most, which leaves room for one extra, for example after
  // the job that throws.
  EXPECT_LE(threads.size(), 2u);  // sequential jobs do not need new threads
}

TEST(BlockingPool, ShutdownDoesNotWaitForAStuckJobAndRefusesNewOnes) {
  auto pool = std::make_unique<BlockingPool>();
  auto release = std::make_shared<std::promise<void>>();
  auto stuck = release->get_future().share();
  std::promise<void> started;
  auto started_f = started.get_future();
  // The shared future is captured by value because this job can outlive both the shutdown and the
  // pool object.
  pool->submit([stuck, &started] {
    started.set_value();
    stuck.wait_for(10s);
  });
  get_within(started_f);
  auto t0 = std::chrono::steady_clock::now();
  pool->shutdown(100ms);
  // The job may block for 10 seconds, so finishing within 2 shows that shutdown gave up on it
  // after its own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(pool->submit([] {}));
  pool.reset();  // the stuck thread keeps its own state alive
  release->set_value();
}

TEST(Runtime, ShutdownEndsWorkersAndRefusesBlockingWork) {
  auto rt = std::make_unique<Runtime>(2);
  std::promise<void> ticked;
  auto f = ticked.get_future();
  rt->spawn([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    co_await timer.async_wait(asio::use_awaitable);
    ticked.set_value();
    // Never completes: shutdown must not wait for it.
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(asio::use_awaitable);
  });
  get_within(f);
  auto t0 = std::chrono::steady_clock::now();
  rt->shutdown();
  // A second shutdown must do nothing harmful, and the destructor still follows in reset().
  rt->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Shutting down the runtime closes its blocking pool too, so new jobs are refused with false.
  EXPECT_FALSE(rt->blocking_pool().submit([] {}));
  rt.reset();
}

TEST(Runtime, ShutdownFromATaskOrABlockingJobNeitherThrowsNorWaitsForItself) {
  for (bool from_blocking_job : {false, true}) {
    SCOPED_TRACE(from_blocking_job ? "blocking job" : "task");
    auto rt = std::make_unique<Runtime>(2);
    std::promise<std::chrono::steady_clock::duration> took;
    auto f = took.get_future();
    // Timed inside the task or job, because that is the thread which would get stuck if shutdown
    // waited for the caller's own work to finish.
    auto end_it = [&] {
      auto t0 = std::chrono::steady_clock::now();
      rt->shutdown();
      took.set_value(std::chrono::steady_clock::now() - t0);
    };
    if (from_blocking_job) {
      rt->blocking_pool().submit(end_it);
    } else {
      rt->spawn([&]() -> asio::awaitable<void> {
        // Runs on one of the two workers, so a shutdown that joined every worker would have to
        // join itself.
        end_it();
        co_return;
      });
    }
    EXPECT_LT(get_within(f), 400ms);
    rt.reset();
  }
}

TEST(Runtime, AnExceptionEscapingATaskDoesNotStopTheWorkers) {
  // With one worker, the second task can run only if that worker outlives the exception of the
  // first.
  Runtime rt(1);
  rt.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("task failure");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself and not the running task.
    co_return;
  });
  std::promise<void> after;
  auto f = after.get_future();
  rt.spawn([&]() -> asio::awaitable<void> {
    after.set_value();
    co_return;
  });
  get_within(f);
}

}  // namespace
}  // namespace tovi::framework
