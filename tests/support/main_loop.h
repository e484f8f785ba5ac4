#pragma once

// Waiting on the GLib main loop of a GTK test: runs it until a condition holds.

#include <glib.h>

#include <chrono>
#include <thread>

namespace tovi::test {

// Runs the default main context until `done` holds or 5 s have passed.
template <typename F>
bool pump_until(F done) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace tovi::test
