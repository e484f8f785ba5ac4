#pragma once

// Waiting for the first of a login's cancellation and the end of a blocking job. The job
// runs on the blocking pool and owns what it uses, so it may run on after losing; its
// result is dropped then. When both are ready at once, either may win.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include "business_login/cancel_token.h"
#include "framework/app/runtime.h"

namespace tovi::business_login {

struct Cancelled {};
struct JobFailed {};  // the job threw, or the pool refused it

template <typename R>
using RaceOutcome = std::variant<Cancelled, JobFailed, R>;

bool coin_flip();

template <typename R, typename F>
asio::awaitable<RaceOutcome<R>> race_with_cancel(framework::BlockingPool& pool, std::shared_ptr<CancelToken> token,
                                                 F job) {
  using Wake = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  struct State {
    explicit State(const asio::any_io_executor& executor) : wake(executor, 2) {}
    Wake wake;
    std::mutex mutex;
    bool ended = false;
    std::optional<R> value;
  };
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor);
  auto run = [state, job = std::move(job)]() mutable {
    std::optional<R> value;
    try {
      value.emplace(job());
    } catch (...) {
      value.reset();  // a job that threw has no value: the waiter reports JobFailed
    }
    {
      std::lock_guard lock(state->mutex);
      state->ended = true;
      state->value = std::move(value);
    }
    state->wake.try_send(asio::error_code{}, 0);
  };
  if (!pool.submit(std::move(run))) co_return JobFailed{};
  auto wake_on_cancel = [state] { state->wake.try_send(asio::error_code{}, 0); };
  const auto id = token->on_cancel(std::move(wake_on_cancel));
  auto wait = state->wake.async_receive(asio::use_awaitable);
  co_await std::move(wait);
  token->remove(id);

  std::lock_guard lock(state->mutex);
  const bool cancelled = token->is_cancelled();
  if (cancelled && (!state->ended || coin_flip())) co_return Cancelled{};
  if (!state->value) co_return JobFailed{};
  co_return std::move(*state->value);
}

}  // namespace tovi::business_login
