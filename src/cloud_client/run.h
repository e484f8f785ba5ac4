#pragma once

#include <memory>

#include "cloud_client/shell_parts.h"
#include "framework/app/backend.h"
#include "framework/app/builder.h"
#include "framework/config/context.h"

namespace tovi::cloud_client {

// The steps of run() before the build: components, states and handlers in their order.
framework::Builder assemble_app(ShellParts parts = {});
// Builds the built-in context on a thread with an 8 MiB stack; a failure there ends the
// process with 101.
framework::AppContext build_context_on_its_thread();

// The whole start-up on the given backend: components, shared states, commands, the
// built-in context (on a thread with an 8 MiB stack), the build, and the event loop.
// Never returns.
[[noreturn]] void run(std::unique_ptr<framework::Backend> backend, ShellParts parts);

}  // namespace tovi::cloud_client
