/*
 * Keeps a document's end listeners under a mutex and hands them out once, when the document ends.
 */
#include "framework/bridge/page_life.h"

#include <algorithm>

namespace tovi::framework {

bool PageLife::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void PageLife::end() {
  std::vector<Entry> due;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    // Taking the list out under the lock lets the listeners run without it, so they may call back
    // into this object without deadlock. From here on off() returns false for them, though they
    // still run.
    due.swap(entries_);
  }
  for (Entry& e : due) e.listener();
}

Result<ListenerId> PageLife::on_end(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  if (ended_) return fail(ErrorCode::page_gone, "the page is gone");
  const ListenerId id = next_id_++;
  entries_.push_back(Entry{id, std::move(listener)});
  return id;
}

bool PageLife::off(ListenerId id) {
  std::function<void()> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  dropped = std::move(it->listener);
  entries_.erase(it);
  return true;
}

}  // namespace tovi::framework
