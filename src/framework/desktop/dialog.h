#pragma once

// A native message dialog: a title, a text and one or two buttons, shown by the
// application's backend (GtkMessageDialog; the headless backend records it and answers
// as scripted). It never blocks: it may be asked for from any thread, it is shown by the
// main loop, and the answer goes to a callback on the main thread (or to an awaiting
// coroutine on its own executor). The answer is true when the accepting button (OK, Yes
// or the custom accept label) was chosen and false otherwise: the other button, Escape,
// or closing the dialog. If the dialog cannot be shown the answer is false. When the main
// loop ends before the answer, the callback is dropped uncalled.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tovi::framework {

class App;

enum class MessageDialogKind { info, warning, error, question };

struct MessageDialogButtons {
  std::string accept_label;
  std::optional<std::string> reject_label;  // none: a single button

  static MessageDialogButtons ok() { return {"OK", std::nullopt}; }
  static MessageDialogButtons ok_cancel() { return {"OK", "Cancel"}; }
  static MessageDialogButtons yes_no() { return {"Yes", "No"}; }
  static MessageDialogButtons custom(std::string accept, std::optional<std::string> reject = std::nullopt) {
    return {std::move(accept), std::move(reject)};
  }
};

struct MessageDialogOptions {
  std::string title;
  std::string message;  // plain text, never markup
  MessageDialogKind kind = MessageDialogKind::info;
  MessageDialogButtons buttons = MessageDialogButtons::ok();
  // The label of the window the dialog belongs to (modal for it); no parent when no
  // such window exists.
  std::optional<std::string> parent_label;
};

using DialogAnswer = std::function<void(bool accepted)>;

void show_message_dialog(const App& app, MessageDialogOptions options, DialogAnswer on_answer);
// The same through the application that was built last (for callers that hold no App);
// answers false at once when there is none.
void show_message_dialog(MessageDialogOptions options, DialogAnswer on_answer);

// The coroutine form of any of those: resumes on the coroutine's executor with the answer.
// Build the options in a statement of their own: g++ 12 destroys an aggregate temporary
// twice when it is created in a statement that holds a co_await.
template <typename Show>
asio::awaitable<bool> ask_through(Show show, MessageDialogOptions options) {
  auto initiate = [show = std::move(show), options = std::move(options)](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto work = asio::make_work_guard(asio::get_associated_executor(*shared));
    show(std::move(options), [shared, work](bool accepted) {
      asio::post(work.get_executor(), [shared, accepted]() { (*shared)(accepted); });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiate), asio::use_awaitable);
}

asio::awaitable<bool> ask_message_dialog(const App& app, MessageDialogOptions options);
asio::awaitable<bool> ask_message_dialog(MessageDialogOptions options);

// The key under which the GTK backend stores a window's label on its GtkWindow
// (g_object_set_data_full with a g_strdup'ed copy), so a dialog can find its parent.
inline constexpr const char* window_label_data_key = "tovi-window-label";

}  // namespace tovi::framework
