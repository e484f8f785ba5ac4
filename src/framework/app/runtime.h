#pragma once

// The asynchronous runtime: an asio io_context served by a fixed pool of worker
// threads (command tasks, as C++20 coroutines), and a separate pool for blocking work
// that starts another thread whenever every thread is busy, so a slow job never
// starves the others. Worker threads must never block; blocking calls go through
// run_blocking().
//
// g++ 12 (GCC bug 100611): inside a coroutine, a temporary lambda with captures, or an
// aggregate built in place ({...}, T{...}), in a statement that holds a co_await is
// destroyed twice. Name it first:
//   auto job = [path] { return read(path); };
//   auto bytes = co_await runtime.run_blocking(std::move(job));

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tovi::framework {

class BlockingPool {
 public:
  using Job = std::function<void()>;

  // `max_threads` bounds the growth (jobs queue beyond it); an idle thread ends after
  // `keep_alive`.
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();  // shutdown(1 s)
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. Returns false (and drops the job) after shutdown.
  // A job that throws is reported on standard error; the thread goes on.
  bool submit(Job job);

  // Refuses new jobs, drops queued ones, and waits up to `grace` for running jobs.
  // Threads still busy after that are left to finish on their own (they keep what
  // they use alive); they are never waited for without bound.
  void shutdown(std::chrono::milliseconds grace);

  std::size_t thread_count() const;

 private:
  struct State;
  static void thread_main(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  // `workers` 0 means one per core (at least 2).
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io_context() { return core_->io; }
  asio::io_context::executor_type executor() { return core_->io.get_executor(); }
  BlockingPool& blocking_pool() { return blocking_; }
  // Keeps the io_context alive (not running) for as long as it is held: for completions
  // that may outlive the Runtime object.
  std::shared_ptr<void> io_keeper() const { return core_; }

  // Starts a task on the worker pool and does not wait for it (co_spawn detached).
  // An exception that escapes the task is reported on standard error.
  void spawn(asio::awaitable<void> task);
  // The same for a callable that returns the task. Prefer it for lambdas with captures:
  // the callable is kept in the task's frame for as long as the task runs, whereas a
  // coroutine lambda called in place leaves its captures dangling once it suspends.
  template <typename F>
    requires std::is_invocable_r_v<asio::awaitable<void>, F&>
  void spawn(F task_function) {
    asio::co_spawn(core_->io, std::move(task_function), &Runtime::report_task_exception);
  }

  // Runs `f` on the blocking pool; the awaiting coroutine resumes on its own executor
  // with f's result, or f's exception rethrown. Once the blocking pool has shut down
  // the job is refused and the coroutine gets std::runtime_error.
  template <typename F>
  auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>>;

  // Stops the worker pool and joins its threads, then shuts the blocking pool down
  // with a short grace. Safe to call twice, and from a task or a blocking job (that
  // thread is not waited for); called by the destructor.
  void shutdown();

 private:
  static void report_task_exception(std::exception_ptr error);

  struct Core {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  };
  template <typename R>
  struct Slot {
    std::optional<R> value;
  };

  std::shared_ptr<Core> core_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  std::once_flag shut_down_;
};

template <>
struct Runtime::Slot<void> {};

template <typename F>
auto Runtime::run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto executor = co_await asio::this_coro::executor;
  auto core = core_;  // kept alive by the job: the io_context outlives every completion
  auto initiate = [this, &f, executor, core](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto work = asio::make_work_guard(executor);
    bool queued = blocking_.submit([f = std::move(f), shared, work, core]() mutable {
      std::exception_ptr error;
      Slot<R> slot;
      try {
        if constexpr (std::is_void_v<R>) f();
        else slot.value.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(work.get_executor(), [shared, error, slot = std::move(slot)]() mutable {
        (*shared)(error, std::move(slot));
      });
    });
    if (!queued) {
      asio::post(executor, [shared]() {
        (*shared)(std::make_exception_ptr(std::runtime_error("the runtime has shut down")), Slot<R>{});
      });
    }
  };
  Slot<R> slot = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Slot<R>)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot.value);
}

}  // namespace tovi::framework
