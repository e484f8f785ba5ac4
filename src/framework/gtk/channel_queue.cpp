#include "framework/gtk/channel_queue.h"

#include <utility>

#include "framework/bridge.h"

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
  const std::string world(bridge_world_name());
  for (const auto& m : batch) {
    std::string script = channel_delivery_script(m.token, m.id, m.json_text);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(),
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace tovi::framework::gtk
