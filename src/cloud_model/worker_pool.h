#pragma once

// The process-wide pool of idle inference workers, keyed by the cloud base URL and the
// job's worker scope, so that the next job with the same key reuses the running process.
//
// At most 32 workers are pooled; a 33rd hand-back drops (terminates) its worker. Every
// hand-back starts a reaper task that, after the idle time, drops the worker if that same
// process is still pooled under its key and has been idle for the whole time. The lock is
// held only for the map operation, never across I/O.

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tovi::cloud_model {

struct WorkerKey {
  std::string base;   // the full text of the channel's cloud base URL
  std::string scope;  // the job's workerScope, else its id
  auto operator<=>(const WorkerKey&) const = default;
};

struct PoolTiming {
  using Clock = std::chrono::steady_clock;
  // How long a pooled worker may stay idle, counted in whole `unit`s.
  Clock::duration idle = std::chrono::seconds(60);
  Clock::duration unit = std::chrono::seconds(1);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// `Worker` is a ModelWorker: id() gives the pid while the process has not been waited
// for, and `last_used` is its last-use time. Dropping it ends the process.
template <typename Worker>
class WorkerPool {
 public:
  static constexpr std::size_t max_idle = 32;

  explicit WorkerPool(PoolTiming timing = {}) : state_(std::make_shared<State>(std::move(timing))) {}

  // The key's worker, removed from the pool; none when it has none.
  std::optional<Worker> take(const WorkerKey& key) {
    std::optional<Worker> taken;
    std::lock_guard lock(state_->mutex);
    auto found = state_->idle.find(key);
    if (found == state_->idle.end()) return taken;
    taken.emplace(std::move(found->second));
    state_->idle.erase(found);
    return taken;
  }

  // Pools the worker under the key (dropping the one it replaces) and starts its reaper on
  // `executor`; a worker without a pid, or one more than the pool holds, is dropped.
  void hand_back(WorkerKey key, Worker worker, asio::any_io_executor executor) {
    std::optional<pid_t> pid = worker.id();
    if (!pid) return;
    std::optional<Worker> replaced;
    std::lock_guard lock(state_->mutex);
    if (state_->idle.size() >= max_idle) return;
    worker.last_used = state_->timing.now();
    auto found = state_->idle.find(key);
    if (found != state_->idle.end()) {
      replaced.emplace(std::move(found->second));
      found->second = std::move(worker);
    } else {
      state_->idle.emplace(key, std::move(worker));
    }
    asio::co_spawn(executor, reap_idle_worker(state_, std::move(key), *pid), asio::detached);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle.size();
  }

 private:
  struct State {
    explicit State(PoolTiming t) : timing(std::move(t)) {}
    PoolTiming timing;
    mutable std::mutex mutex;
    std::map<WorkerKey, Worker> idle;
  };

  // Owns the state it needs, so a reaper outlives nothing it points at.
  static asio::awaitable<void> reap_idle_worker(std::shared_ptr<State> state, WorkerKey key, pid_t pid) {
    asio::steady_timer timer(co_await asio::this_coro::executor, state->timing.idle);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::optional<Worker> reaped;
    std::lock_guard lock(state->mutex);
    auto found = state->idle.find(key);
    if (found == state->idle.end() || found->second.id() != pid) co_return;
    const auto idle_units = (state->timing.now() - found->second.last_used) / state->timing.unit;
    if (idle_units < state->timing.idle / state->timing.unit) co_return;
    reaped.emplace(std::move(found->second));
    state->idle.erase(found);
  }

  std::shared_ptr<State> state_;
};

class ModelWorker;

// The process's pool of idle inference workers: made on first use, never destroyed.
WorkerPool<ModelWorker>& worker_pool();

}  // namespace tovi::cloud_model
