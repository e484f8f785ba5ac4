#pragma once

// The listeners of one window's events (a login window's close request, say), on top of
// the application's one listener for every window. Subscriptions may be made and
// dropped from any thread; listeners run on the main thread, in the order they were
// added. Once the window's `destroyed` event has been delivered every listener is
// released and new subscriptions fail.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/app/hooks.h"
#include "framework/error.h"

namespace tovi::framework {

using WindowListener = std::function<void(const Window&, WindowEvent&)>;
using ListenerId = std::uint64_t;

class WindowEvents {
 public:
  [[nodiscard]] Result<ListenerId> on(WindowEventKind kind, WindowListener listener);
  // False when no such subscription exists (any more).
  bool off(ListenerId id);

  // Main thread, from the backend's event path. A listener may subscribe or unsubscribe
  // (itself or others) while it runs; one removed during the delivery is not called.
  void deliver(const Window& window, WindowEvent& event);
  bool closed() const;

 private:
  struct Entry {
    ListenerId id;
    WindowEventKind kind;
    std::shared_ptr<WindowListener> listener;
  };
  bool subscribed(ListenerId id) const;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  ListenerId next_id_ = 1;
  bool closed_ = false;
};

}  // namespace tovi::framework
