#pragma once

// The page commands of shell updates, and their start from the setup step.

#include <string>

#include <tl/expected.hpp>

#include "framework/app.h"
#include "framework/commands.h"

namespace tovi::cloud_updates {

// cloud_shell_update_status and cloud_request_shell_update.
void register_commands(framework::CommandRegistry& registry);

// Called by the setup step on the main thread, right after the start line.
tl::expected<void, std::string> start_shell_updates(framework::App& app);

}  // namespace tovi::cloud_updates
