#pragma once

// An asynchronous HTTPS client for asio tasks.
//
// One thread per client owns a libcurl multi handle and drives every request of that
// client; requests reach it through a command queue (add, cancel, unpause) and
// curl_multi_wakeup, and each completion is posted back to the awaiting task's executor.
// Cancelling the awaiting operation (an asio cancellation slot, as `||` of asio's
// awaitable operators does for the losing branch) cancels the request, which closes its
// connection.
//
// A request body may be streamed from a BytePipe: it is sent chunked, in chunks of at most
// 4096 bytes, as soon as bytes are in the pipe, and the request pauses while the pipe is
// empty. An aborted pipe fails the request at once, without the terminating chunk, so the
// peer never sees a cut-off body as complete. A reply that arrives while such a body is
// still being sent completes the request at once (the rest of the body is not sent).
//
// Like the blocking client: https only, redirects returned, environment proxies, no
// "Expect: 100-continue", and a POST without a body sends no Content-Type of libcurl's.

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/blocking_client.h"
#include "net/byte_pipe.h"

namespace tovi::net {

struct AsyncClientOptions {
  // Until the connection, TLS included, is up.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // TCP keep-alive probes on the connections (for requests without an overall time-out).
  bool tcp_keepalive = false;
  // Trust only this PEM bundle instead of the system's roots (unit tests).
  std::optional<std::string> ca_pem;
  // One more trusted root, besides the system's (or `ca_pem`'s); must be a PEM certificate.
  std::string extra_root_pem;
  // libcurl connect-to entries (unit tests), as in ClientOptions.
  std::vector<std::string> connect_to;
  // A longer reply body fails the request.
  std::size_t max_reply_body = 4 * 1024 * 1024;
};

struct AsyncRequest {
  Request http;  // method, URL, headers and a fixed body
  // A streamed body instead of `http.body`.
  std::shared_ptr<BytePipe> body_stream;
  // For the whole request; none: no overall time-out.
  std::optional<std::chrono::milliseconds> timeout;
};

struct AsyncResponse {
  long status = 0;
  std::vector<Header> headers;
  std::string body;
  // The reply came while the streamed body was still being sent; its body was not read.
  bool before_body_sent = false;

  std::optional<std::string_view> header(std::string_view name) const;
};

// A request that ended without a reply (or whose reply could not be read). Its own type:
// callers read the status, the time-out and the cancellation it carries.
struct AsyncError {
  Error error;
  // The reply's status, when the failure came after the reply's headers.
  std::optional<long> status;
  // It failed before the connection, TLS included, was up.
  bool connect = false;
  bool timeout = false;
  bool cancelled = false;
};

using AsyncResult = tl::expected<AsyncResponse, AsyncError>;

class AsyncClient {
 public:
  // Fails when libcurl cannot be set up or `extra_root_pem` is not a PEM certificate.
  static tl::expected<AsyncClient, Error> create(AsyncClientOptions options = {});

  AsyncClient(AsyncClient&&) noexcept;
  AsyncClient& operator=(AsyncClient&&) noexcept;
  // Cancels what is still in flight and ends the client's thread.
  ~AsyncClient();

  // Sends the request; completes with the reply, its body read, or the failure.
  asio::awaitable<AsyncResult> send(AsyncRequest request) const;

  const AsyncClientOptions& options() const;

  class Engine;

 private:
  explicit AsyncClient(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
};

// True when `pem` holds at least one PEM certificate and nothing unreadable.
bool is_pem_certificate(std::string_view pem);

}  // namespace tovi::net
