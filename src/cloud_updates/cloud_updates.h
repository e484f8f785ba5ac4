#pragma once

// The shared state of shell updates: the newest acceptable version the latest check
// found, and the phase and progress of an update run. Every operation holds the lock
// only for its own short update; once a holder failed while holding it, every operation
// fails with "Shell update status is unavailable." for the rest of the run.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/error.h"
#include "framework/update/updater.h"
#include "os/poisonable.h"

namespace tovi::cloud_updates {

inline constexpr std::string_view status_unavailable_message = "Shell update status is unavailable.";

enum class ShellUpdatePhase : std::uint8_t { idle = 0, confirming = 1, downloading = 2, restarting = 3 };

// "idle", "confirming", "downloading" or "restarting".
std::string_view phase_name(ShellUpdatePhase phase);

struct ShellUpdateStatus {
  std::optional<std::string> version;
  ShellUpdatePhase phase = ShellUpdatePhase::idle;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;

  // {"version", "phase", "downloaded", "total"}, in this order.
  nlohmann::ordered_json to_json() const;
};

class CloudUpdates {
 public:
  // While idle, the version becomes the check's (none clears it); otherwise dropped.
  framework::Result<void> record_check_result(const std::optional<framework::Update>& result);
  // The run gate: from idle with a known version, resets the progress and moves to
  // confirming; false when no run was opened.
  framework::Result<bool> try_start_update();
  // The version becomes the check's, in any phase.
  framework::Result<void> set_latest_version(const std::optional<framework::Update>& result);
  framework::Result<void> set_phase_downloading();
  framework::Result<void> add_download_progress(std::size_t chunk_length, std::optional<std::uint64_t> content_length);
  framework::Result<void> set_phase_restarting();
  // Keeps the version and the progress.
  framework::Result<void> set_phase_idle();
  framework::Result<ShellUpdateStatus> status_snapshot();

 private:
  framework::Result<void> set_phase(ShellUpdatePhase phase);
  os::Poisonable<ShellUpdateStatus> state_;
};

}  // namespace tovi::cloud_updates
