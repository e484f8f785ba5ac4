#include "cloud_updates/cloud_updates.h"

namespace tovi::cloud_updates {

namespace {

std::optional<std::string> version_of(const std::optional<framework::Update>& result) {
  if (!result) return std::nullopt;
  return result->version;
}

tl::unexpected<framework::Error> unavailable() {
  return framework::fail(framework::ErrorCode::failed, std::string(status_unavailable_message));
}

}  // namespace

std::string_view phase_name(ShellUpdatePhase phase) {
  switch (phase) {
    case ShellUpdatePhase::confirming: return "confirming";
    case ShellUpdatePhase::downloading: return "downloading";
    case ShellUpdatePhase::restarting: return "restarting";
    // Idle shares the final return, so a value outside the enumeration also reads as "idle".
    case ShellUpdatePhase::idle: break;
  }
  return "idle";
}

nlohmann::ordered_json ShellUpdateStatus::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // An absent version or total is written as null, so all four members are present in the object.
  out["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  out["phase"] = phase_name(phase);
  out["downloaded"] = downloaded;
  out["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
  return out;
}

framework::Result<void> CloudUpdates::record_check_result(const std::optional<framework::Update>& result) {
  auto guard = state_.lock();
  if (!guard) return unavailable();
  if ((*guard)->phase == ShellUpdatePhase::idle) (*guard)->version = version_of(result);
  return {};
}

framework::Result<bool> CloudUpdates::try_start_update() {
  auto guard = state_.lock();
  if (!guard) return unavailable();
  ShellUpdateStatus& state = **guard;
  if (state.phase != ShellUpdatePhase::idle || !state.version) return false;
  state.downloaded = 0;
  state.total.reset();
  state.phase = ShellUpdatePhase::confirming;
  return true;
}

framework::Result<void> CloudUpdates::set_latest_version(const std::optional<framework::Update>& result) {
  auto guard = state_.lock();
  if (!guard) return unavailable();
  (*guard)->version = version_of(result);
  return {};
}

framework::Result<void> CloudUpdates::set_phase(ShellUpdatePhase phase) {
  auto guard = state_.lock();
  if (!guard) return unavailable();
  (*guard)->phase = phase;
  return {};
}

framework::Result<void> CloudUpdates::set_phase_downloading() { return set_phase(ShellUpdatePhase::downloading); }
framework::Result<void> CloudUpdates::set_phase_restarting() { return set_phase(ShellUpdatePhase::restarting); }
framework::Result<void> CloudUpdates::set_phase_idle() { return set_phase(ShellUpdatePhase::idle); }

framework::Result<void> CloudUpdates::add_download_progress(std::size_t chunk_length,
                                                            std::optional<std::uint64_t> content_length) {
  auto guard = state_.lock();
  if (!guard) return unavailable();
  (*guard)->downloaded += chunk_length;
  if (content_length) (*guard)->total = content_length;
  return {};
}

framework::Result<ShellUpdateStatus> CloudUpdates::status_snapshot() {
  auto guard = state_.lock();
  if (!guard) return unavailable();
  return **guard;
}

}  // namespace tovi::cloud_updates
