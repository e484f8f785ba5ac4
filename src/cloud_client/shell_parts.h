#pragma once

// What the program hands the shell's start-up: the subsystems' states, commands and the
// two calls the shell makes into them. src/main fills it in, so the shell links no
// subsystem and each subsystem links the shell for Connection and its helpers.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app/app.h"
#include "framework/app/builder.h"
#include "framework/bridge/commands.h"
#include "framework/error.h"

namespace tovi::cloud_client {

// The calls the shell makes into subsystems, kept as a managed state so the page-load
// handler and the setup step reach them through the application.
struct ShellHooks {
  // Every page-load start of the main window, before the shell's own work.
  std::function<void(const framework::App&)> abandon_model_sign_in;
  // Once from the setup step, right after the start line; an error fails start-up.
  std::function<framework::Result<void>(framework::App&)> start_shell_updates;
};

struct ShellParts {
  // Managed states, registered around Connection: these before it, then `states_after`.
  std::vector<std::function<void(framework::Builder&)>> states_before;
  std::vector<std::function<void(framework::Builder&)>> states_after;
  // Each subsystem's command registration.
  std::vector<std::function<void(framework::CommandRegistry&)>> commands;
  ShellHooks hooks;
};

// The rejection of a command whose subsystem is not part of this build.
inline constexpr std::string_view feature_unavailable_message = "This feature is not available in this build.";

}  // namespace tovi::cloud_client
