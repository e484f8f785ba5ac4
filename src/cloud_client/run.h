#pragma once

namespace tovi::cloud_client {

// The whole start-up: components, shared states, handlers, the built-in context (on a
// thread with an 8 MiB stack), the build, and the event loop. Never returns.
[[noreturn]] void run();

}  // namespace tovi::cloud_client
