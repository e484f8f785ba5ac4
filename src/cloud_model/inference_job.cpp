/*
 * Carries one claimed inference job from its stored key to its uploaded result. run_inference_job
 * sets up the client, the result request and the key on the calling thread, then run_on_worker
 * sends the model request to a worker, waits for the status header under keep-alives and streams
 * the output as the body of the result request. A refused job posts only a status and lets the
 * channel go on if any reply came. Jobs share the context's client slot and the worker pool, and a
 * worker returns to the pool only after a fully successful run.
 */
#include "cloud_model/inference_job.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <utility>

#include "cloud_model/inference_output.h"
#include "cloud_model/model_keys.h"

namespace tovi::cloud_model {

using namespace asio::experimental::awaitable_operators;

namespace {

bool is_error_status(long status) { return status >= 400 && status <= 599; }

// Any reply counts, whatever its status; only a failure without one does not.
bool got_reply(const net::AsyncResult& result) { return result || result.error().status; }

// Reports a job that ends without a stream: the status travels in a header of the prepared result
// request. Even a 500 reply gives true, since it shows that the cloud was reached.
asio::awaitable<bool> post_status_only(const net::AsyncClient& client, net::AsyncRequest request, std::string status) {
  request.http.headers.push_back(net::Header{"x-tovi-status", std::move(status)});
  auto result = co_await client.send(std::move(request));
  co_return got_reply(result);
}

// Waits until cancelled: the pump's branch once the end line is through, so that only the
// upload's reply (or its failure) ends the race.
asio::awaitable<void> wait_until_cancelled() {
  // Redirecting the error lets a cancelled wait end by a normal return instead of an exception.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  std::error_code ignored;
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The worker for the job's key: the pooled one while its process still runs, else a new one.
std::optional<ModelWorker> ready_worker(WorkerPool<ModelWorker>& pool, const WorkerKey& key,
                                        const InferenceJobContext& context) {
  std::optional<ModelWorker> worker = pool.take(key);
  if (worker) {
    // Two layers: the outer one fails when the process state cannot be asked, which gives up the
    // job; the inner one is empty while the process still runs.
    auto exited = worker->process().try_wait();
    if (!exited) return std::nullopt;
    if (!*exited) return worker;
    worker.reset();
  }
  auto spawned = context.spawn();
  if (!spawned) return std::nullopt;
  worker.emplace(std::move(*spawned));
  return worker;
}

// Wraps a result that is already known, because run_inference_job is no coroutine and cannot
// co_return it.
asio::awaitable<bool> done(bool result) { co_return result; }

// Steps 5 to 10: everything that involves the worker.
asio::awaitable<bool> run_on_worker(Job job, nlohmann::json inference, net::AsyncRequest result_request,
                                    InferenceJobContext& context) {
  auto executor = co_await asio::this_coro::executor;
  const net::AsyncClient& client = context.client_slot->client;
  WorkerPool<ModelWorker>& pool = context.pool ? *context.pool : worker_pool();
  // Jobs with the same base and scope can take over each other's worker. Without a scope the job's
  // own id stands in, so only a job with that id would match.
  WorkerKey key{context.cloud_base.href(), job.worker_scope.value_or(job.id)};
  std::optional<ModelWorker> worker = ready_worker(pool, key, context);
  if (!worker) co_return false;

  std::string line;
  try {
    // Compact output escapes line breaks inside strings, so the request is exactly one line. The
    // strict handler throws on ill-formed UTF-8, which ends the job before anything is written.
    line = inference.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::exception&) {
    co_return false;
  }
  auto written = co_await worker->write_line(line);
  if (!written) co_return false;

  std::array<char, 3> header{};
  HeaderOutcome outcome = co_await await_status_header(*worker, header, client, job, context);
  if (outcome == HeaderOutcome::keep_alive_ended) co_return true;
  // A failed read reports "0". A header of "OK\n" gives no status and goes on to the stream, while
  // "429" is posted as it stands.
  std::optional<std::string> refused = outcome == HeaderOutcome::read ? header_status(header) : "0";
  if (refused) co_return co_await post_status_only(client, std::move(result_request), *refused);

  // The streamed result: the upload and the pump race; the pump, once done, waits for
  // the upload's reply.
  auto pipe = net::BytePipe::create();
  result_request.http.headers.push_back(net::Header{"x-tovi-status", "200"});
  result_request.http.headers.push_back(net::Header{"content-type", "application/x-ndjson"});
  result_request.body_stream = pipe;
  // Needed besides the race's index: the cloud may reply before the end line, and then the upload
  // wins although the worker is still in the middle of its output.
  bool pumped = false;
  auto pump = [&]() -> asio::awaitable<WorkerResult<void>> {
    auto pumping = co_await pump_worker_output(worker->output(), *pipe, job.display, context.on_body);
    if (!pumping) {
      pipe->abort();  // the body ends without its terminating chunk
      co_return pumping;
    }
    pumped = true;
    co_await wait_until_cancelled();
    co_return pumping;
  };
  auto upload = client.send(std::move(result_request));
  // Both branches return failures as values, so whichever finishes first decides and the other is
  // cancelled. Index 0 is the upload, index 1 the pump.
  auto raced = co_await (std::move(upload) || pump());
  // The pump finishes first only when it failed, since after success it waits to be cancelled.
  if (raced.index() == 1 || !pumped) co_return false;
  const net::AsyncResult& reply = std::get<0>(raced);
  if (!reply || is_error_status(reply->status)) co_return false;

  // Reached only when the end line was read and the cloud accepted the upload, so the next job
  // starts at a fresh line of output. Each earlier return drops the worker instead.
  pool.hand_back(std::move(key), std::move(*worker), executor);
  co_return true;
}

}  // namespace

tl::expected<net::AsyncClient, net::Error> inference_client(const std::string& mcp_ca_pem,
                                                            const net::ClientOptions& options) {
  net::AsyncClientOptions async;
  // Bounds connecting alone; a result upload lasts as long as the model writes, so each keep-alive
  // request sets its own time-out.
  async.connect_timeout = std::chrono::seconds(10);
  async.tcp_keepalive = true;
  async.ca_pem = options.ca_pem;
  async.connect_to = options.connect_to;
  async.extra_root_pem = mcp_ca_pem;
  return net::AsyncClient::create(std::move(async));
}

std::optional<net::AsyncRequest> job_request(std::string_view kind, const Job& job,
                                             const InferenceJobContext& context) {
  auto url = job_url(context.cloud_base, kind, job.id);
  if (!url) return std::nullopt;
  net::AsyncRequest request;
  request.http.method = "POST";
  request.http.url = std::move(*url);
  request.http.headers = {net::Header{"cookie", context.session_cookie}, net::Header{"x-tovi-ticket", job.ticket}};
  return request;
}

asio::awaitable<HeaderOutcome> await_status_header(ModelWorker& worker, std::array<char, 3>& header,
                                                   const net::AsyncClient& client, const Job& job,
                                                   const InferenceJobContext& context) {
  auto read = [&]() -> asio::awaitable<bool> {
    auto got = co_await worker.output().read_exact(header.data(), header.size());
    co_return bool(got);
  };
  // The loop has no pause, so the time the cloud takes to answer sets its pace. A time-out,
  // another status or an unformable URL ends it, and with it the wait for the header.
  auto keep_alive = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto request = job_request("active", job, context);
      if (!request) co_return;
      request->timeout = context.keep_alive_timeout;
      auto reply = co_await client.send(std::move(*request));
      if (!reply || reply->status != 204) co_return;
    }
  };
  // A failed read also wins the race, as the value false, and becomes read_failed.
  auto raced = co_await (read() || keep_alive());
  if (raced.index() == 1) co_return HeaderOutcome::keep_alive_ended;
  co_return std::get<0>(raced) ? HeaderOutcome::read : HeaderOutcome::read_failed;
}

asio::awaitable<bool> run_inference_job(Job job, InferenceJobContext& context) {
  if (!context.client_slot) {
    auto client = inference_client(context.mcp_ca_pem, context.client_options);
    if (!client) return done(false);
    // The slot is filled before any task starts; the coroutines below hold references into it, so
    // it must stay filled while they run.
    context.client_slot = std::make_shared<InferenceClient>(InferenceClient{std::move(*client)});
  }
  auto result_request = job_request("result", job, context);
  if (!result_request) return done(false);
  if (!job.inference || !job.local_key) return done(false);

  // Still on the claim loop's thread: the key store may run the sealer under its lock.
  nlohmann::json inference = *job.inference;
  bool filled = context.fill_key ? context.fill_key(*job.local_key, inference)
                                 : fill_local_key(context.app_data_dir, context.cloud_base, job.local_key->actor,
                                                  job.local_key->version, inference);
  // Without the key no worker is started: "428" is posted, and the channel goes on if a reply
  // comes.
  if (!filled) return post_status_only(context.client_slot->client, std::move(*result_request), "428");
  return run_on_worker(std::move(job), std::move(inference), std::move(*result_request), context);
}

}  // namespace tovi::cloud_model
