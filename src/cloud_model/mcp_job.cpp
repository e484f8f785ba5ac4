/*
 * Carries one tool job through a worker process: the job's endpoint is checked, one JSON line goes
 * out, and the four bytes that come back decide between true and false. run_mcp_job drives that
 * order, while the request builder and the reply reader keep no state. The worker sits in the
 * caller's slot, so a later job can reuse it. After a failed exchange the pipe may still hold an
 * unread or half-read reply, which is why a worker must not serve another job once its exchange
 * returned false.
 */
#include "cloud_model/mcp_job.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cctype>
#include <variant>

#include "logging/log.h"

namespace tovi::cloud_model {

namespace {

constexpr auto target = logging::target::cloud_model;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string mcp_worker_request_line(const McpJob& job, const url::Url& endpoint, const url::Url& cloud_base,
                                    const std::string& mcp_ca_pem) {
  // Origins compare scheme, host and port, so an endpoint on port 8443 beside a base on 443 gets
  // no PEM. The scheme test stands apart because two plain http URLs can share an origin too.
  bool same_origin = endpoint.scheme() == "https" && endpoint.origin() == cloud_base.origin();
  nlohmann::json request = nlohmann::json::object();  // members in byte order of their names
  request["mcp"] = mcp_job_json(job);
  request["mcpCaPem"] = !mcp_ca_pem.empty() && same_origin ? nlohmann::json(mcp_ca_pem) : nlohmann::json(nullptr);
  request["operation"] = "desktop-mcp";
  // Strings from the cloud were valid UTF-8 when parsed, so the strict dump cannot fail
  // on them; a failure is reported by the caller.
  return request.dump() + "\n";
}

std::optional<std::string> mcp_reply_reason(std::string_view reply) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> reasons{{{"DNS\n", "dns"},
                                                                                         {"TLS\n", "tls"},
                                                                                         {"TMO\n", "timeout"},
                                                                                         {"NET\n", "network"},
                                                                                         {"INI\n", "mcp-initialize"},
                                                                                         {"RPC\n", "mcp-call"},
                                                                                         {"URL\n", "endpoint"}}};
  // The second newline pads success to the four bytes that every reply has, since the reader waits
  // for exactly that many.
  if (reply == "OK\n\n") return std::nullopt;
  for (auto [bytes, reason] : reasons)
    if (reply == bytes) return std::string(reason);
  // "404\n" gives "404", while "302\n" and "4x4\n" fall through to the last reason.
  if (reply.size() == 4 && (reply[0] == '4' || reply[0] == '5') && is_digit(reply[1]) && is_digit(reply[2]) &&
      reply[3] == '\n')
    return std::string(reply.substr(0, 3));
  return std::string("invalid-worker-reply");
}

// The job, base and PEM are taken by value and live in the coroutine frame. The slot and settings
// are references, so the caller must keep both alive until the awaitable finishes.
asio::awaitable<bool> run_mcp_job(McpJob job, url::Url cloud_base, std::string mcp_ca_pem,
                                  std::optional<ModelWorker>& slot, const McpJobSettings& settings) {
  using namespace asio::experimental::awaitable_operators;

  // Both endpoint checks come before the spawn, so a refused job neither starts a worker nor
  // writes to one already in the slot.
  auto endpoint = url::Url::parse(job.endpoint);
  if (!endpoint) {
    logging::warn(target, "[desktop-mcp] endpoint invalid");
    co_return false;
  }
  if (endpoint->scheme() != "https") {
    logging::warn(target, "[desktop-mcp] endpoint scheme rejected");
    co_return false;
  }

  if (!slot) {
    auto started = settings.spawn();
    if (!started) {
      log_worker_io_failure("spawn", started.error());
      co_return false;
    }
    logging::info(target, "[desktop-mcp] worker started");
    slot.emplace(std::move(*started));
  }
  ModelWorker& worker = *slot;

  std::string line;
  // dump throws on text that is not UTF-8, and the PEM does not come from the parsed job. Catching
  // it here ends the job before any byte reaches the worker.
  try {
    line = mcp_worker_request_line(job, *endpoint, cloud_base, mcp_ca_pem);
  } catch (const nlohmann::json::exception&) {
    logging::warn(target, "[desktop-mcp] worker request encoding failed");
    co_return false;
  }

  auto written = co_await worker.write_line(line);
  if (!written) {
    co_await await_worker_exit("stdin", written.error(), worker);
    co_return false;
  }

  // The deadline counts from the flush, which the write above ends with.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, settings.reply_deadline);
  std::array<char, 4> reply{};
  auto read = worker.output().read_exact(reply.data(), reply.size());
  // as_tuple turns the timer's error code into a value, so cancelling the timer does not throw.
  auto timed_out = deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // Neither operation starts before this await. The first to finish cancels the other, and the
  // await resumes only when both have ended, so nothing writes into the reply buffer afterwards.
  // Index 0 is the read, including one that ended with an error, and index 1 is the deadline.
  auto first = co_await (std::move(read) || std::move(timed_out));
  if (first.index() == 1) {
    logging::warn(target, "[desktop-mcp] worker reply deadline exceeded");
    co_return false;
  }
  auto& got = std::get<0>(first);
  if (!got) {
    co_await await_worker_exit("stdout", got.error(), worker);
    co_return false;
  }

  if (auto reason = mcp_reply_reason(std::string_view(reply.data(), reply.size()))) {
    logging::warn(target, "[desktop-mcp] worker failed reason={}", *reason);
    co_return false;
  }
  co_return true;
}

}  // namespace tovi::cloud_model
