#pragma once

// A login's cancellation token: starts uncancelled; cancelling is final, idempotent, may
// come from any thread and runs every registered callback once. Shared by reference
// count; two holders mean the same login exactly when they hold the same object.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tovi::business_login {

class CancelToken {
 public:
  void cancel();
  bool is_cancelled() const;

  // Runs `fn` once when the token is cancelled (at once, on this thread, if it is
  // already). The id removes it again.
  std::uint64_t on_cancel(std::function<void()> fn);
  void remove(std::uint64_t id);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace tovi::business_login
