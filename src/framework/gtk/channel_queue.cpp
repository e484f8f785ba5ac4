#include "framework/gtk/channel_queue.h"

#include <utility>

#include "framework/bridge/bridge.h"
#include "framework/gtk/web_extension/protocol.h"

namespace tovi::framework::gtk {

bool ChannelQueue::push(std::string token, std::uint32_t id, std::string json_text) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Message{std::move(token), id, std::move(json_text)});
  return !std::exchange(flush_posted_, true);
}

void ChannelQueue::flush(WebKitWebView* view) {
  std::deque<Message> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    flush_posted_ = false;
  }
  if (!view) return;
  // The delivery script finds the channel by the document's token in the bridge's world,
  // so a message for a document that is no longer shown reaches nothing.
  // The extension runs it there: user messages keep their order.
  for (const auto& m : batch) {
    std::string script = channel_delivery_script(m.token, m.id, m.json_text);
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(extension::deliver_message, g_variant_new_string(script.c_str())), nullptr,
        nullptr, nullptr);
  }
}

}  // namespace tovi::framework::gtk
