#pragma once

// Inference jobs: every claimed Job without `mcp`. The stored model key goes into the
// model request, a pooled or new worker runs it, a keep-alive holds the job towards the
// cloud while the worker prepares, and the worker's output streams to the cloud as
// newline-delimited JSON while its desktop text lines go to the page. The boolean result
// tells the claim loop whether the channel goes on. Inference jobs write no log lines.
//
// Boundary: the claim loop owns the InferenceJobContext and keeps it for the whole
// channel; the job may fill `client_slot` (the channel's inference HTTP client, built by
// the first inference job and reused by later ones) and posts the job's result itself.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_model/job_records.h"
#include "cloud_model/mcp_job.h"
#include "cloud_model/model_worker.h"
#include "cloud_model/worker_pool.h"
#include "framework/bridge/channel.h"
#include "net/async_client.h"
#include "net/blocking_client.h"
#include "url/url.h"

namespace tovi::cloud_model {

// The channel's asynchronous HTTP client of inference jobs.
struct InferenceClient {
  net::AsyncClient client;
};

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
  // The channel's inference client slot: empty, or the client an earlier job built.
  std::shared_ptr<InferenceClient> client_slot;

  // Tests only: a shorter keep-alive time-out, a pool of their own, and a key source in
  // place of the key store (which has its own tests).
  std::chrono::milliseconds keep_alive_timeout{std::chrono::seconds(10)};
  WorkerPool<ModelWorker>* pool = nullptr;  // none: the process-wide pool
  std::function<bool(const LocalKey&, nlohmann::json&)> fill_key;
};

// The inference client: connect time-out 10 s, no overall time-out, TCP keep-alive,
// redirects returned, `mcp_ca_pem` (when set) trusted besides the system's roots.
tl::expected<net::AsyncClient, net::Error> inference_client(const std::string& mcp_ca_pem,
                                                            const net::ClientOptions& options = {});

// A POST to "api/desktop-model/{kind}/{id}" below the base, with `cookie` and
// `x-tovi-ticket`; none when the URL cannot be formed.
std::optional<net::AsyncRequest> job_request(std::string_view kind, const Job& job,
                                             const InferenceJobContext& context);

enum class HeaderOutcome { read, read_failed, keep_alive_ended };

// Reads the worker's 3-byte status header into `header` while keep-alives (each answered
// 204 sends the next at once) hold the job; the first to end decides, the other is stopped.
asio::awaitable<HeaderOutcome> await_status_header(ModelWorker& worker, std::array<char, 3>& header,
                                                   const net::AsyncClient& client, const Job& job,
                                                   const InferenceJobContext& context);

// False ends the channel; true lets the claim loop poll again. Not a coroutine itself: the
// steps up to the stored key (the key store may run the sealer under its lock) run on the
// calling thread, the claim loop's; the task it returns does the rest on the runtime.
asio::awaitable<bool> run_inference_job(Job job, InferenceJobContext& context);

}  // namespace tovi::cloud_model
