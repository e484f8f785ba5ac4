#pragma once

// Whether a process the program killed is gone: killed and reaped (a zombie still counts
// as there, since the program promises to reap what it kills).

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <thread>

namespace tovi::test {

inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits up to `timeout` for the process to be gone.
inline bool process_gone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    if (!process_exists(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !process_exists(pid);
}

}  // namespace tovi::test
