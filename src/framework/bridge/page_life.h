#pragma once

// The life of one document in a web view, as the native ends of its channels see it: it
// ends when another document commits in that web view or the window is destroyed. A
// sender learns of it through Channel::page_gone(), a failing send, or a listener (to
// stop a stream early, say).

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "framework/error.h"
#include "framework/window/window_events.h"

namespace tovi::framework {

class PageLife {
 public:
  bool ended() const;
  // Idempotent. The listeners run once, on the calling thread (the main thread), after
  // ended() has become true.
  void end();

  // Fails (page_gone) when the document has ended already.
  [[nodiscard]] Result<ListenerId> on_end(std::function<void()> listener);
  bool off(ListenerId id);

 private:
  struct Entry {
    ListenerId id;
    std::function<void()> listener;
  };
  mutable std::mutex mutex_;
  bool ended_ = false;
  ListenerId next_id_ = 1;
  std::vector<Entry> entries_;
};

}  // namespace tovi::framework
