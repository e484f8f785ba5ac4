#pragma once

#include "framework/builder.h"
#include "framework/context.h"

namespace tovi::cloud_client {

// The steps of run() before the build: components, states and handlers in their order.
framework::Builder assemble_app();
// Builds the built-in context on a thread with an 8 MiB stack; a failure there ends the
// process with 101.
framework::AppContext build_context_on_its_thread();

// The whole start-up: components, shared states, handlers, the built-in context (on a
// thread with an 8 MiB stack), the build, and the event loop. Never returns.
[[noreturn]] void run();

}  // namespace tovi::cloud_client
