#pragma once

// The page commands of the desktop model channel and the local model keys.

#include <string>
#include <vector>

#include "framework/commands.h"

namespace tovi::cloud_model {

// One model key handed over by the page.
struct ModelKeyInput {
  std::string version;
  std::string provider;
  std::string base_url;
  std::string api_key;
};

// start_model_channel and store_model_keys.
void register_commands(framework::CommandRegistry& registry);

}  // namespace tovi::cloud_model
