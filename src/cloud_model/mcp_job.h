#pragma once

// MCP tool jobs: the endpoint checks, the channel's one MCP worker, the request line and
// the worker's 4-byte reply. The outcome is one boolean; the claim loop posts it as the
// job's result status (204 or 502) and drops the worker after a false one.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_model/job_records.h"
#include "cloud_model/model_worker.h"
#include "url/url.h"

namespace tovi::cloud_model {

// Starts a worker for the channel (spawn_model_worker, or one beside a test's folder).
using WorkerSpawner = std::function<WorkerResult<ModelWorker>()>;

struct McpJobSettings {
  WorkerSpawner spawn;
  std::chrono::milliseconds reply_deadline{std::chrono::seconds(110)};  // from the flush
};

// The compact request line with its "\n":
// {"mcp":{...},"mcpCaPem":<pem or null>,"operation":"desktop-mcp"}. The PEM goes only to
// an https endpoint on the cloud base's origin.
std::string mcp_worker_request_line(const McpJob& job, const url::Url& endpoint, const url::Url& cloud_base,
                                    const std::string& mcp_ca_pem);

// None for "OK\n\n", else the reason ("dns", ..., "404", "invalid-worker-reply").
std::optional<std::string> mcp_reply_reason(std::string_view reply);

// True when the worker reported the tool call as done. Fills an empty slot with a new
// worker; never empties it (the claim loop does after false).
asio::awaitable<bool> run_mcp_job(McpJob job, url::Url cloud_base, std::string mcp_ca_pem,
                                  std::optional<ModelWorker>& slot, const McpJobSettings& settings);

}  // namespace tovi::cloud_model
