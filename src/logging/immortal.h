#pragma once

// A process-wide object that is built on first use and never destroyed. Detached threads
// may still log while the process runs its exit handlers; a destroyed logger or rule set
// would turn their last records into a crash.

#include <utility>

namespace tovi::logging {

template <typename T>
union Immortal {
  template <typename... Args>
  explicit Immortal(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~Immortal() {}
  T value;
};

}  // namespace tovi::logging
