#pragma once

// Channel messages on their way to a window's documents. Senders on any thread queue
// them; one posted flush hands the whole batch to the web view on the main thread, in the
// order they were queued.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace tovi::framework::gtk {

class ChannelQueue {
 public:
  // Any thread. True when the caller must post a flush: the first message since the last.
  bool push(std::string token, std::uint32_t id, std::string json_text);
  // Main thread. Delivers everything queued to the documents of `view` (none: drops it).
  void flush(WebKitWebView* view);

 private:
  struct Message {
    std::string token;
    std::uint32_t id;
    std::string json_text;
  };
  std::mutex mutex_;
  std::deque<Message> queue_;
  bool flush_posted_ = false;
};

}  // namespace tovi::framework::gtk
