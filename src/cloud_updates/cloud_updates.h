#pragma once

// The shared state of shell updates: the newest acceptable version the latest check
// found, and the phase and progress of an update run. Every operation holds the lock
// only for its own short update; once a holder failed while holding it, every operation
// fails with "Shell update status is unavailable." for the rest of the run.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/poisonable.h"
#include "framework/updater.h"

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

template <typename T>
using StatusResult = tl::expected<T, std::string>;

class CloudUpdates {
 public:
  // While idle, the version becomes the check's (none clears it); otherwise dropped.
  StatusResult<void> record_check_result(const std::optional<framework::Update>& result);
  // The run gate: from idle with a known version, resets the progress and moves to
  // confirming; false when no run was opened.
  StatusResult<bool> try_start_update();
  // The version becomes the check's, in any phase.
  StatusResult<void> set_latest_version(const std::optional<framework::Update>& result);
  StatusResult<void> set_phase_downloading();
  StatusResult<void> add_download_progress(std::size_t chunk_length, std::optional<std::uint64_t> content_length);
  StatusResult<void> set_phase_restarting();
  // Keeps the version and the progress.
  StatusResult<void> set_phase_idle();
  StatusResult<ShellUpdateStatus> status_snapshot();

 private:
  StatusResult<void> set_phase(ShellUpdatePhase phase);
  os::Poisonable<ShellUpdateStatus> state_;
};

}  // namespace tovi::cloud_updates
