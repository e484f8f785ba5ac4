#pragma once

// The page commands of shell updates, and their start from the setup step.

#include "framework/app/app.h"
#include "framework/bridge/commands.h"
#include "framework/error.h"

namespace tovi::cloud_updates {

// Both shell-update commands run it first: the configuration has the "updater" entry, and
// the caller is window "main" showing a page of the cloud application; otherwise "Shell
// updates are unavailable from this page.".
framework::Result<void> ensure_shell_update_page(const framework::Window& window);

// cloud_shell_update_status and cloud_request_shell_update.
void register_commands(framework::CommandRegistry& registry);

// Called by the setup step on the main thread, right after the start line: the updater and
// dialog components and the hourly check (update_check.h).
framework::Result<void> start_shell_updates(framework::App& app);

}  // namespace tovi::cloud_updates
