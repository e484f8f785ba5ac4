#pragma once

// The page commands of the desktop model channel and the local model keys.

#include "cloud_model/model_keys.h"
#include "framework/bridge/commands.h"

namespace tovi::cloud_model {

// start_model_channel and store_model_keys.
void register_commands(framework::CommandRegistry& registry);

}  // namespace tovi::cloud_model
