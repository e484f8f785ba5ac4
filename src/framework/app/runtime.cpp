#include "framework/app/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>

#include <asio/detached.hpp>
#include <fmt/format.h>

namespace tovi::framework {

namespace {

void report(const char* where, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{} ended with an exception: {}\n", where, e.what());
  } catch (...) {
    fmt::print(stderr, "{} ended with an exception\n", where);
  }
}

}  // namespace

// ---- blocking pool ----

namespace {
// The pool whose thread this is, so a shutdown from inside a job does not wait for
// the job that asked for it.
thread_local const void* current_pool = nullptr;
}  // namespace

struct BlockingPool::State {
  std::size_t max_threads;
  std::chrono::milliseconds keep_alive;

  std::mutex mutex;
  std::condition_variable work;  // a job was queued, or stopping
  std::condition_variable ended;  // a thread ended
  std::deque<Job> queue;
  std::size_t idle = 0;
  std::size_t live = 0;
  bool stopping = false;
  std::list<std::thread> handles;          // not yet joined
  std::vector<std::thread::id> finished;   // ended, to be joined

  // Joins the threads that have ended. The caller holds the mutex; an ended thread no
  // longer needs it, so the join cannot wait on us.
  void join_finished() {
    for (auto id : finished) {
      auto it = std::find_if(handles.begin(), handles.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it != handles.end()) {
        it->join();
        handles.erase(it);
      }
    }
    finished.clear();
  }
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(1, max_threads);
  state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::seconds(1)); }

void BlockingPool::thread_main(std::shared_ptr<State> state) {
  current_pool = state.get();
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty() && !state->stopping) {
      ++state->idle;
      bool woken = state->work.wait_for(lock, state->keep_alive,
                                        [&] { return !state->queue.empty() || state->stopping; });
      --state->idle;
      if (!woken) break;  // idle for too long
    }
    if (state->queue.empty()) break;  // stopping
    Job job = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      report("a blocking job", std::current_exception());
    }
    job = nullptr;  // release what the job holds before taking the lock again
    lock.lock();
  }
  --state->live;
  state->finished.push_back(std::this_thread::get_id());
  state->ended.notify_all();
}

bool BlockingPool::submit(Job job) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return false;
  state_->join_finished();
  state_->queue.push_back(std::move(job));
  // Every queued job needs a thread that is free for it; start one when there is none.
  if (state_->queue.size() > state_->idle && state_->live < state_->max_threads) {
    ++state_->live;
    state_->handles.emplace_back(&BlockingPool::thread_main, state_);
  } else {
    state_->work.notify_one();
  }
  return true;
}

void BlockingPool::shutdown(std::chrono::milliseconds grace) {
  std::deque<Job> dropped;
  std::unique_lock lock(state_->mutex);
  if (state_->stopping && state_->handles.empty()) return;
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->work.notify_all();
  std::size_t self = current_pool == state_.get() ? 1 : 0;
  state_->ended.wait_for(lock, grace, [&] { return state_->live == self; });
  state_->join_finished();
  // Still busy: they hold the state and end on their own.
  for (auto& t : state_->handles) t.detach();
  state_->handles.clear();
  lock.unlock();
  dropped.clear();  // outside the lock: a dropped job's captures may do anything
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

// ---- runtime ----

Runtime::Runtime(std::size_t workers) : core_(std::make_shared<Core>()) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  core_->keep_running.emplace(asio::make_work_guard(core_->io));
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    // Each worker keeps the io_context alive: one that ends the program is not joined.
    workers_.emplace_back([core = core_] {
      for (;;) {
        try {
          core->io.run();
          return;
        } catch (...) {
          // A plain handler threw; the worker keeps serving.
          report("a runtime handler", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::report_task_exception(std::exception_ptr error) {
  if (error) report("a task", error);
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(core_->io, std::move(task), &Runtime::report_task_exception);
}

void Runtime::shutdown() {
  std::call_once(shut_down_, [this] {
    core_->keep_running.reset();
    core_->io.stop();
    // The clean-up may run on a worker (a task that ends the program): that one
    // finishes its handler and ends by itself.
    for (auto& worker : workers_) {
      if (worker.get_id() == std::this_thread::get_id()) worker.detach();
      else worker.join();
    }
    workers_.clear();
    blocking_.shutdown(std::chrono::milliseconds(500));
  });
}

}  // namespace tovi::framework
