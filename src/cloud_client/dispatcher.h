#pragma once

// Routes every page command that passed the ACL check to the program's handlers:
// cloud_connection_info is answered at once on the main thread, the ten others run as
// tasks on the runtime's worker pool.

#include <array>
#include <string_view>

#include "framework/app.h"
#include "framework/invoke.h"

namespace tovi::cloud_client {

inline constexpr std::array<std::string_view, 11> command_names = {
    "cloud_connection_info", "connect_cloud",     "start_model_channel",       "store_model_keys",
    "model_auth_begin",      "model_auth_finish", "model_auth_cancel",         "authorize_business",
    "mcp_login",             "cloud_shell_update_status", "cloud_request_shell_update",
};

// True when it took the call over (answered now or by the spawned task); false for a
// name it does not know, which the bridge then reports as not found.
bool dispatch_command(framework::App& app, framework::Invoke& invoke);

}  // namespace tovi::cloud_client
