#include "framework/window/window_events.h"

#include <algorithm>

namespace tovi::framework {

Result<ListenerId> WindowEvents::on(WindowEventKind kind, WindowListener listener) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail(ErrorCode::window_gone, "the window is gone");
  const ListenerId id = next_id_++;
  entries_.push_back(Entry{id, kind, std::make_shared<WindowListener>(std::move(listener))});
  return id;
}

bool WindowEvents::off(ListenerId id) {
  std::shared_ptr<WindowListener> dropped;  // released outside the lock: it may own anything
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  dropped = std::move(it->listener);
  entries_.erase(it);
  return true;
}

bool WindowEvents::subscribed(ListenerId id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
}

bool WindowEvents::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void WindowEvents::deliver(const Window& window, WindowEvent& event) {
  std::vector<Entry> due;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (const Entry& e : entries_)
      if (e.kind == event.kind()) due.push_back(e);
  }
  for (const Entry& e : due)
    if (subscribed(e.id)) (*e.listener)(window, event);
  if (event.kind() != WindowEventKind::destroyed) return;
  std::vector<Entry> released;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    released.swap(entries_);
  }
}

}  // namespace tovi::framework
