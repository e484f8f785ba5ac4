#pragma once

// The shared state of shell updates: the newest acceptable version the latest check
// found, and the phase and progress of an update run.

#include <cstdint>
#include <optional>
#include <string>

#include "framework/poisonable.h"

namespace tovi::cloud_updates {

struct CloudUpdatesState {
  std::optional<std::string> version;  // newest acceptable version
  std::string phase = "idle";          // "idle", "confirming", "downloading", "restarting"
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

struct CloudUpdates {
  framework::Poisonable<CloudUpdatesState> state;
};

}  // namespace tovi::cloud_updates
