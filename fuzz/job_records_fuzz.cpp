// The cloud's job records on any bytes: offers, jobs and the worker's desktop text lines
// are read strictly, and a job's MCP part always encodes for the worker.

#include <cstdint>
#include <string_view>

#include "cloud_model/job_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto offer = tovi::cloud_model::read_offer(bytes); offer && offer->step) {
    (void)tovi::cloud_model::step_command(*offer->step);
  }
  if (auto job = tovi::cloud_model::read_job(bytes); job && job->mcp) {
    (void)tovi::cloud_model::mcp_job_json(*job->mcp).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  (void)tovi::cloud_model::read_text(bytes);
  return 0;
}
