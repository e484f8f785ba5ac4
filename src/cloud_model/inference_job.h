#pragma once

// Inference jobs: every claimed Job without `mcp`. The claim loop hands the job over with
// everything of the channel that the job uses, runs it to completion on the runtime while
// the channel's thread waits, and ends the channel when it answers false.
//
// Boundary: the claim loop owns the InferenceJobContext and keeps it for the whole
// channel; the job may fill `client_slot` (the channel's inference HTTP client, built by
// the first inference job and reused by later ones) and posts the job's result itself.
// It writes no log lines and reports nothing to the page except desktop text on `on_body`.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <filesystem>
#include <optional>
#include <string>

#include "cloud_model/job_records.h"
#include "cloud_model/mcp_job.h"
#include "framework/channel.h"
#include "net/blocking_client.h"
#include "url/url.h"

namespace tovi::cloud_model {

// The channel's asynchronous HTTP client of inference jobs (defined with the job).
struct InferenceClient;

// What one channel gives every inference job; lives as long as the claim loop.
struct InferenceJobContext {
  url::Url cloud_base;
  std::string session_cookie;  // "name=value", as the claim loop read it
  std::string mcp_ca_pem;      // empty by default
  std::filesystem::path app_data_dir;
  std::optional<framework::Channel> on_body;
  // Where the job's workers come from (spawn_model_worker beside the program; tests
  // inject a folder).
  WorkerSpawner spawn;
  // Options of the channel's HTTP clients (tests: the CA and connect-to of a local peer).
  net::ClientOptions client_options;
  // The channel's inference client slot: empty, or the client an earlier job built. The
  // type is defined by the inference job's own unit (a shared_ptr works while incomplete).
  std::shared_ptr<InferenceClient> client_slot;
};

// False ends the channel; true lets the claim loop poll again.
asio::awaitable<bool> run_inference_job(Job job, InferenceJobContext& context);

}  // namespace tovi::cloud_model
