#include "framework/desktop/dialog.h"

#include "framework/app/app.h"
#include "framework/app/app_core.h"
#include "framework/app/backend.h"

namespace tovi::framework {

void show_message_dialog(const App& app, MessageDialogOptions options, DialogAnswer on_answer) {
  app.backend().show_message_dialog(std::move(options), std::move(on_answer));
}

void show_message_dialog(MessageDialogOptions options, DialogAnswer on_answer) {
  auto core = detail::AppCore::last_built();
  if (!core) {
    if (on_answer) on_answer(false);
    return;
  }
  core->backend().show_message_dialog(std::move(options), std::move(on_answer));
}

asio::awaitable<bool> ask_message_dialog(const App& app, MessageDialogOptions options) {
  auto show = [app](MessageDialogOptions o, DialogAnswer answer) {
    show_message_dialog(app, std::move(o), std::move(answer));
  };
  return ask_through(std::move(show), std::move(options));
}

asio::awaitable<bool> ask_message_dialog(MessageDialogOptions options) {
  auto show = [](MessageDialogOptions o, DialogAnswer answer) { show_message_dialog(std::move(o), std::move(answer)); };
  return ask_through(std::move(show), std::move(options));
}

}  // namespace tovi::framework
