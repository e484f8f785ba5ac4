#pragma once

// The program's subsystems, wired into the shell's start-up.

#include "cloud_client/shell_parts.h"

namespace tovi::main {

// States (ModelAuth before Connection, CloudUpdates after it), every subsystem's
// commands, and the shell's hooks into model sign-in and shell updates.
cloud_client::ShellParts shell_parts();

}  // namespace tovi::main
