#pragma once

// Cookie queries and data clearing of a web view: started on the main thread, answered by
// WebKit later, awaited by a thread that is not the loop's.

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "framework/bridge/document.h"
#include "framework/error.h"
#include "framework/window/cookie.h"

namespace tovi::framework::gtk {

template <typename T>
using Answer = std::function<void(Result<T>)>;

// Main thread: start the operation; `answer` is called once, on the main thread.
void start_clearing_data(WebKitWebsiteDataManager* manager, Answer<bool> answer);
void start_reading_cookies(WebKitCookieManager* cookies, const std::string& href, Answer<std::vector<Cookie>> answer);

// What a wait needs of the loop and the window.
struct LoopAccess {
  bool on_main_thread = false;
  const std::atomic<bool>* loop_ended = nullptr;
  const std::atomic<bool>* window_gone = nullptr;
  // Queues fn to the main thread with the window alive; false when it cannot.
  std::function<bool(std::function<void()>)> queue;
};

// Starts the operation on the main thread and waits for its answer. No time limit, but no
// hang either: the wait fails at once on the main thread, and ends when the loop has
// stopped or when the window went away before the loop got to the queued operation (it
// is dropped then).
template <typename T>
Result<T> wait_for_loop(const LoopAccess& loop, std::function<void(Answer<T>)> start) {
  if (loop.on_main_thread)
    return fail(ErrorCode::failed, "this operation waits for the event loop and cannot run on it");
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  Answer<T> answer = [promise, answered](Result<T> result) {
    if (!answered->exchange(true)) promise->set_value(std::move(result));
  };
  if (!loop.queue([start, answer, started] {
        started->store(true);
        start(answer);
      }))
    return fail(ErrorCode::window_gone, std::string(window_gone_error));
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (loop.loop_ended->load()) return fail(ErrorCode::loop_stopped, "the event loop has stopped");
    if (loop.window_gone->load() && !started->load())
      return fail(ErrorCode::window_gone, std::string(window_gone_error));
  }
  return future.get();
}

}  // namespace tovi::framework::gtk
