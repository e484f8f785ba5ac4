#include "cloud_model/claim_loop.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cloud_client/session_cookie.h"
#include "cloud_client/url_checks.h"
#include "cloud_model/inference_job.h"
#include "cloud_model/job_records.h"
#include "cloud_model/mcp_job.h"
#include "cloud_model/model_worker.h"
#include "logging/log.h"

namespace tovi::cloud_model {

namespace {

constexpr auto target = logging::target::cloud_model;
using Clock = std::chrono::steady_clock;

bool is_error_status(long status) { return status >= 400 && status <= 599; }

bool is_pem_certificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  // Reads the first certificate in the text only. The BIO refers to the bytes of pem without
  // copying them, so pem must outlive it.
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  return cert != nullptr;
}

// Header values from outside data (the cookie, the challenge, the ticket) go out raw:
// any control byte fails the request before it is sent.
bool is_header_value(std::string_view value) {
  // The bytes must be unsigned: as signed chars, those from 0x80 up would be negative and fail the
  // 0x20 test, refusing UTF-8 text.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

TransportFailure failure_of(const net::Error& error) {
  return {std::nullopt, error.connect, error.kind == net::ErrorKind::timeout};
}

tl::expected<net::Response, net::Error> post(const net::BlockingClient& client, const url::Url& url,
                                             std::vector<net::Header> headers) {
  // The error names the header but not its value, which may be the cookie or the ticket.
  for (const auto& h : headers)
    if (!is_header_value(h.value))
      return tl::unexpected(net::Error{net::ErrorKind::invalid_request, "header " + h.name + " holds a control byte"});
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  return client.send(request);
}

// Runs a job on the runtime and waits for it on this (non-runtime) thread. A runtime that
// has gone away counts as a failed job.
bool run_to_completion(const asio::any_io_executor& executor, asio::awaitable<bool> job) {
  try {
    // get() rethrows what the job threw, and a job dropped unfinished breaks its promise, which
    // arrives as std::future_error; both end up as false.
    return asio::co_spawn(executor, std::move(job), asio::use_future).get();
  } catch (const std::exception&) {
    return false;
  }
}

class ClaimLoop {
 public:
  ClaimLoop(const ChannelStart& start, const ChannelSettings& settings, url::Url offer_url, net::BlockingClient client,
            std::string cookie)
      : start_(start), settings_(settings), offer_url_(std::move(offer_url)), client_(std::move(client)),
        cookie_(std::move(cookie)) {
    mcp_.reply_deadline = settings.mcp_reply_deadline;
    mcp_.spawn = spawner(mcp_io_.get_executor(), settings.own_executable);
    inference_.cloud_base = start.cloud_base;
    inference_.session_cookie = cookie_;
    inference_.mcp_ca_pem = start.mcp_ca_pem;
    inference_.app_data_dir = start.app_data_dir;
    inference_.on_body = start.on_body;
    inference_.spawn = spawner(settings.executor, settings.own_executable);
    inference_.client_options = settings.client_options;
  }

  void run() {
    grace_start_ = Clock::now();
    while (iterate()) {
    }
    // The end: the inference client and the MCP worker (killed) go with the loop.
    inference_.client_slot.reset();
    mcp_worker_.reset();
  }

 private:
  static WorkerSpawner spawner(asio::any_io_executor executor, std::optional<std::filesystem::path> own) {
    return [executor = std::move(executor), own = std::move(own)] {
      return own ? spawn_model_worker(executor, *own) : spawn_model_worker(executor);
    };
  }

  // Runs an MCP job to its end on this thread's own event loop. The job and its worker's
  // pipes belong to this channel alone; on the runtime, each job cost a hand-over to a
  // runtime thread and back, two thread wake-ups on top of the worker's reply.
  bool run_here(asio::awaitable<bool> job) {
    std::optional<bool> done;
    asio::co_spawn(mcp_io_, std::move(job), [&done](std::exception_ptr error, bool ok) { done = !error && ok; });
    mcp_io_.restart();
    while (!done && mcp_io_.run_one() > 0) {
    }
    return done.value_or(false);
  }

  // A cookie that can no longer be read counts as changed.
  bool cookie_unchanged() const {
    auto now = cloud_client::read_session_cookie(start_.window, offer_url_);
    return now && *now == cookie_;
  }

  // One poll and what follows from it; false ends the channel.
  bool iterate() {
    // Checked once per round, so a page that leaves the cloud application is noticed only after
    // the current poll or job is over.
    auto current = start_.window.current_url();
    if (!current || !cloud_client::is_within_base(*current, start_.cloud_base)) return false;

    auto poll = post(client_, offer_url_,
                     {{"cookie", cookie_}, {"x-tovi-model-channel", start_.channel_id}, {"prefer", "wait=5"}});
    // A failed poll ends the channel without a log line, whereas a failed claim below is logged.
    if (!poll) return false;
    long status = poll->status();
    // With the defaults, a 404 in the first 3 s is retried after 200 ms. Any other reply closes
    // this window for good: after a 204 at 1 s, a 404 at 2 s ends the channel.
    if (status == 404 && grace_start_ && Clock::now() - *grace_start_ < settings_.grace) {
      std::this_thread::sleep_for(settings_.grace_retry);
      return true;
    }
    grace_start_.reset();
    // No sleep follows, so the pace of idle polling depends on how long the server holds the
    // request; "wait=5" asks for up to 5 s.
    if (status == 204) return true;
    if (is_error_status(status)) return false;
    auto body = poll->read_body();
    if (!body) return false;
    auto offer = read_offer(*body);
    if (!offer) return false;

    if (!cookie_unchanged()) return false;
    std::vector<net::Header> headers{{"cookie", cookie_}, {"x-tovi-model-channel", start_.channel_id}};
    if (offer->step) {
      // A step offer needs the page's body channel; stopping here leaves the job unclaimed.
      if (!start_.on_body) return false;
      headers.push_back({"x-tovi-step-command", std::string(step_command(*offer->step))});
    }
    // The claim goes to the same URL as the poll, and echoing the challenge marks it as a claim.
    headers.push_back({"x-tovi-job", offer->challenge});
    auto claim = post(client_, offer_url_, std::move(headers));
    if (!claim) {
      log_transport_failure("claim", failure_of(claim.error()));
      return false;
    }
    // No job came with the claim, so the loop simply polls again.
    if (claim->status() == 204) return true;
    if (is_error_status(claim->status())) {
      log_transport_failure("claim", {claim->status(), false, false});
      return false;
    }
    auto job_body = claim->read_body();
    if (!job_body) {
      log_transport_failure("claim-decode", failure_of(job_body.error()));
      return false;
    }
    auto job = read_job(*job_body);
    if (!job) {
      log_transport_failure("claim-decode", {});
      return false;
    }
    if (job->id != offer->challenge) {
      logging::warn(target, "[desktop-transport] claim did not match offer");
      return false;
    }
    // The claim may have taken seconds, so the session is compared once more before any work is
    // done under it.
    if (!cookie_unchanged()) return false;

    // A false from an inference job ends the channel, while a failed MCP job is reported and the
    // loop can go on.
    if (!job->mcp) return run_to_completion(settings_.executor, run_inference_job(std::move(*job), inference_));
    return run_mcp(*job);
  }

  bool run_mcp(const Job& job) {
    logging::info(target, "[desktop-mcp] task claimed");
    auto claimed_at = Clock::now();
    bool done = run_here(run_mcp_job(*job.mcp, start_.cloud_base, start_.mcp_ca_pem, mcp_worker_, mcp_));
    // After any failure the worker goes (killed); the next MCP job starts a new one.
    if (!done) mcp_worker_.reset();
    std::string status = done ? "204" : "502";

    auto result_url = job_url(start_.cloud_base, "result", job.id);
    if (!result_url) return false;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - claimed_at).count();
    logging::info(target, "[desktop-mcp] worker status={} elapsed_ms={}", status, elapsed);

    auto posted = post(client_, *result_url, {{"cookie", cookie_}, {"x-tovi-ticket", job.ticket}, {"x-tovi-status", status}});
    if (!posted) {
      log_transport_failure("mcp-result", failure_of(posted.error()));
      return false;
    }
    if (is_error_status(posted->status())) {
      log_transport_failure("mcp-result", {posted->status(), false, false});
      return false;
    }
    logging::info(target, "[desktop-mcp] result posted status={}", posted->status());
    return true;
  }

  const ChannelStart& start_;
  const ChannelSettings& settings_;
  url::Url offer_url_;
  net::BlockingClient client_;
  std::string cookie_;
  std::optional<Clock::time_point> grace_start_;
  asio::io_context mcp_io_{1};  // declared before the worker, whose pipes it serves
  McpJobSettings mcp_;
  // Kept from one successful MCP job to the next.
  std::optional<ModelWorker> mcp_worker_;
  InferenceJobContext inference_;
};

}  // namespace

// A claim answered with 500 logs "claim failed status=Some(500) connect=false timeout=false".
void log_transport_failure(std::string_view op, const TransportFailure& failure) {
  std::string status = failure.status ? fmt::format("Some({})", *failure.status) : std::string("None");
  logging::warn(target, "[desktop-transport] {} failed status={} connect={} timeout={}", op, status, failure.connect,
                failure.timeout);
}

void run_claim_loop(const ChannelStart& start, const ChannelSettings& settings) {
  auto offer_url = start.cloud_base.join("api/desktop-model/next");
  if (!offer_url) return;
  // An extra root is only accepted as a real certificate. (No opening sets one.)
  if (!start.mcp_ca_pem.empty() && !is_pem_certificate(start.mcp_ca_pem)) return;
  // One client for the channel's whole life, keeping its connection: polls, claims and
  // results to the cloud share one TCP and TLS set-up instead of making one each.
  //
  // A kept connection the cloud closed at the moment a request went out makes libcurl send
  // that request once more on a new connection, when no byte of the reply had come. For a
  // poll or a result that is harmless. A claim is no idempotent request: if the cloud took
  // the first one and closed without answering, it sees the challenge claimed twice and
  // answers the second as it answers any claim (the job, a 204 or an error; the loop goes
  // on or ends as for any claim). Without the retry the claim would fail and end the
  // channel, with the job just as lost; with it, the usual case (the cloud closed an idle
  // connection before reading the claim) is served as if nothing had happened. So the
  // retry stays.
  net::ClientOptions client_options = settings.client_options;
  client_options.keep_connections = true;
  auto client = net::BlockingClient::create(std::move(client_options));
  if (!client) return;
  auto cookie = cloud_client::read_session_cookie(start.window, *offer_url);
  if (!cookie) return;
  ClaimLoop loop(start, settings, std::move(*offer_url), std::move(*client), std::move(*cookie));
  loop.run();
}

}  // namespace tovi::cloud_model
