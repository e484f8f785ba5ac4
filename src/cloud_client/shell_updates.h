#pragma once

// The shared state of shell updates, and their start from the setup step. Until the
// update subsystem is part of the build, starting them does nothing and succeeds.

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "framework/app.h"
#include "framework/poisonable.h"

namespace tovi::cloud_client {

struct CloudUpdatesState {
  std::optional<std::string> version;  // newest acceptable version
  std::string phase = "idle";          // "idle", "confirming", "downloading", "restarting"
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

struct CloudUpdates {
  framework::Poisonable<CloudUpdatesState> state;
};

// True when the configuration's component settings have an "updater" entry.
bool updater_configured(const framework::App& app);

// Called by the setup step on the main thread, right after the start line.
tl::expected<void, std::string> start_shell_updates(framework::App& app);

}  // namespace tovi::cloud_client
