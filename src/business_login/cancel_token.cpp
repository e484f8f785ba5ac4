/*
 * Cancellation and registration share one mutex, so a callback is either in the map when cancel
 * takes it or finds the flag set and runs during registration.
 */
#include "business_login/cancel_token.h"

#include <utility>

namespace tovi::business_login {

void CancelToken::cancel() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  // Outside the lock: a callback may look at the token again.
  for (auto& [id, fn] : callbacks) fn();
}

bool CancelToken::is_cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::uint64_t CancelToken::on_cancel(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  const std::uint64_t id = next_id_++;
  if (cancelled_) {
    lock.unlock();
    fn();
    return id;
  }
  callbacks_.emplace(id, std::move(fn));
  return id;
}

// An unknown id is ignored; a callback that cancel has already taken still runs.
void CancelToken::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

}  // namespace tovi::business_login
