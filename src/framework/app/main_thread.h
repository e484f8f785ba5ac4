#pragma once

// "Run this on the main thread and give me its result", for code that lives elsewhere:
//   auto title = co_await invoke(app, [] { return read_title(); });     // a coroutine
//   auto title = invoke_blocking(app, [] { return read_title(); });     // a blocking-pool job
// The window forms run f(window) only while the window lives. Each fails at once
// (loop_stopped) when the loop has ended, and when the loop ends with the job still
// queued; the window forms fail (window_gone) when the window is destroyed before the
// job runs. An exception thrown by f reaches the caller. invoke_blocking on the main
// thread runs f at once; never call it from a worker of the runtime (it would block one).
// See runtime.h about naming lambdas before co_await (g++ 12).

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "framework/app/app.h"
#include "framework/app/backend.h"
#include "framework/app/runtime.h"
#include "framework/error.h"
#include "framework/window/window.h"

namespace tovi::framework {

namespace detail {

// Calls done(nullopt) on the main thread, or done(error) where it is learnt that it never
// will run there. Exactly once either way.
void post_to_main(Backend& backend, std::function<void(std::optional<Error>)> done);

// The window a job belongs to is checked on the main thread, just before the job runs.
std::optional<Error> window_gone_error(const Window& window);

template <typename R>
struct Outcome {
  std::optional<Result<R>> result;
  std::exception_ptr error;
};

template <typename R, typename F>
Outcome<R> run_job(std::optional<Error> refused, F& f) {
  Outcome<R> out;
  if (refused) {
    out.result.emplace(tl::unexpected(std::move(*refused)));
    return out;
  }
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      out.result.emplace();
    } else {
      out.result.emplace(f());
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

template <typename R>
Result<R> take(Outcome<R>&& outcome) {
  if (outcome.error) std::rethrow_exception(outcome.error);
  return std::move(*outcome.result);
}

template <typename F>
Result<std::invoke_result_t<F&>> invoke_blocking_on(const App& app, F f) {
  using R = std::invoke_result_t<F&>;
  if (app.is_main_thread()) return take(run_job<R>(std::nullopt, f));
  auto promise = std::make_shared<std::promise<Outcome<R>>>();
  auto future = promise->get_future();
  post_to_main(app.backend(), [f = std::move(f), promise](std::optional<Error> refused) mutable {
    promise->set_value(run_job<R>(std::move(refused), f));
  });
  return take(future.get());
}

template <typename F>
asio::awaitable<Result<std::invoke_result_t<F&>>> invoke_on(App app, F f) {
  using R = std::invoke_result_t<F&>;
  struct Box {
    Outcome<R> outcome;
  };
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [&app, &f, executor](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    // The io_context outlives the completion: its owner first, then the work guard.
    struct Resume {
      std::shared_ptr<void> io;
      asio::executor_work_guard<asio::any_io_executor> work;
    };
    auto resume = std::make_shared<Resume>(Resume{app.runtime().io_keeper(), asio::make_work_guard(executor)});
    post_to_main(app.backend(), [f = std::move(f), shared, resume](std::optional<Error> refused) mutable {
      Box box{run_job<R>(std::move(refused), f)};
      asio::post(resume->work.get_executor(),
                 [shared, box = std::move(box)]() mutable { (*shared)(std::exception_ptr(), std::move(box)); });
    });
  };
  Box box = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Box)>(
      std::move(initiate), asio::use_awaitable);
  co_return take(std::move(box.outcome));
}

template <typename F>
auto guarded(const Window& window, F f) {
  using R = std::invoke_result_t<F&, const Window&>;
  return [window, f = std::move(f)]() mutable -> Result<R> {
    if (auto gone = window_gone_error(window)) return tl::unexpected(std::move(*gone));
    if constexpr (std::is_void_v<R>) {
      f(window);
      return {};
    } else {
      return f(window);
    }
  };
}

template <typename T>
Result<T> flatten(Result<Result<T>>&& nested) {
  if (!nested) return tl::unexpected(std::move(nested.error()));
  return std::move(*nested);
}

// The application of a window, or loop_stopped once it has ended.
Result<App> app_of(const Window& window);

}  // namespace detail

template <typename F>
  requires std::is_invocable_v<F&>
[[nodiscard]] Result<std::invoke_result_t<F&>> invoke_blocking(const App& app, F f) {
  return detail::invoke_blocking_on(app, std::move(f));
}

template <typename F>
  requires std::is_invocable_v<F&>
[[nodiscard]] asio::awaitable<Result<std::invoke_result_t<F&>>> invoke(App app, F f) {
  return detail::invoke_on(std::move(app), std::move(f));
}

template <typename F>
  requires std::is_invocable_v<F&, const Window&>
[[nodiscard]] Result<std::invoke_result_t<F&, const Window&>> invoke_blocking(const Window& window, F f) {
  auto app = detail::app_of(window);
  if (!app) return tl::unexpected(std::move(app.error()));
  return detail::flatten(detail::invoke_blocking_on(*app, detail::guarded(window, std::move(f))));
}

template <typename F>
  requires std::is_invocable_v<F&, const Window&>
[[nodiscard]] asio::awaitable<Result<std::invoke_result_t<F&, const Window&>>> invoke(Window window, F f) {
  using R = std::invoke_result_t<F&, const Window&>;
  auto app = detail::app_of(window);
  if (!app) co_return Result<R>(tl::unexpected(std::move(app.error())));
  auto job = detail::guarded(window, std::move(f));
  auto nested = co_await detail::invoke_on(std::move(*app), std::move(job));
  co_return detail::flatten(std::move(nested));
}

}  // namespace tovi::framework
