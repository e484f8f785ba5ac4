// The cloud's job records on any bytes: offers, jobs and the worker's desktop text lines
// are read strictly, nothing nested deeper than 256 levels reads, and a job's MCP part
// always encodes for the worker.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_model/job_records.h"
#include "framework/config/outside_json.h"

namespace {

// Levels of containers in `value` (a scalar has none), without recursion.
std::size_t levels(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> open{{&value, 0}};
  while (!open.empty()) {
    auto [at, depth] = open.back();
    open.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *at) open.emplace_back(&child, depth + 1);
  }
  return deepest;
}

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t limit = tovi::framework::max_outside_nesting;
  if (auto offer = tovi::cloud_model::read_offer(bytes); offer && offer->step) {
    (void)tovi::cloud_model::step_command(*offer->step);
  }
  if (auto job = tovi::cloud_model::read_job(bytes)) {
    if (job->inference) require(1 + levels(*job->inference) <= limit);
    if (job->mcp) {
      if (job->mcp->arguments) require(2 + levels(*job->mcp->arguments) <= limit);
      (void)tovi::cloud_model::mcp_job_json(*job->mcp).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  (void)tovi::cloud_model::read_text(bytes);
  return 0;
}
