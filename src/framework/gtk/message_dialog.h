#pragma once

// The GTK message dialog behind Backend::show_message_dialog (framework/desktop/dialog.h has the
// rules). Any thread; it is shown from the default main context.

#include "framework/desktop/dialog.h"

namespace tovi::framework::gtk {

void show_message_dialog(MessageDialogOptions options, DialogAnswer on_answer);

inline asio::awaitable<bool> ask_message_dialog(MessageDialogOptions options) {
  return ask_through(&show_message_dialog, std::move(options));
}

}  // namespace tovi::framework::gtk
