#pragma once

// A blocking HTTPS client on libcurl, one easy handle per request.
//
// Only https URLs are requested; redirects are returned, never followed; proxies come
// from the environment (https_proxy, no_proxy) and certificates are verified against
// the system's roots. The wait for the reply and the reading of its body each have their
// own time-out, so a caller can look at the status before it reads (or drops) the body.
// No "Expect: 100-continue", and a POST without a body sends no Content-Type of libcurl's.

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace tovi::net {

struct ClientOptions {
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(10)};
  // Trust only this PEM bundle instead of the system's roots (unit tests).
  std::optional<std::string> ca_pem;
  // libcurl connect-to entries, "host:port:connect-host:connect-port" (unit tests: the
  // request keeps its host name, certificate check included, but reaches a local port).
  std::vector<std::string> connect_to;
  // A body read into memory may be at most this long; a longer one fails the request
  // (JSON replies, documents and manifests are far smaller).
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  // Bounds the whole request, from connecting until the last byte of the body, on top of
  // the two time-outs above.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Plain http URLs may be requested as well (a peer configured as http on purpose).
  bool allow_http = false;
  // The client and its copies keep their connections, DNS answers and TLS sessions from one
  // request to the next, so a request to the same peer needs no new TCP and TLS set-up. A
  // request sent while another one's transfer is still going gets fresh ones instead.
  // libcurl sends a request once more on a new connection when a kept one turns out to
  // have been closed before any byte of the reply came.
  bool keep_connections = false;
};

enum class ErrorKind { unsupported_scheme, invalid_request, connect, tls, timeout, transfer, body_too_large, client };

// A failed request. The detail never contains the request URL. A type of its own, not the
// program's Error: callers branch on the kind and on whether the connection was up.
struct Error {
  ErrorKind kind = ErrorKind::client;
  std::string detail;
  // The request failed while its connection, TLS included, was being set up (a time-out
  // there too); false for a request refused before sending and for a failure after it.
  bool connect = false;

  // "<kind of failure>: <cause>", e.g. "timed out: no reply within 10 s".
  std::string render() const;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  url::Url url;
  std::vector<Header> headers;  // values with CR, LF or NUL are refused
  std::optional<std::string> body;
};

struct Transfer;
struct KeptConnections;

// A reply whose headers have arrived; the body is read on demand.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  const std::vector<Header>& headers() const;
  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;

  // Reads the rest of the body, within the body time-out. Call once.
  tl::expected<std::string, Error> read_body();
  // The same, handing each piece of the body to `on_chunk` as it arrives instead of
  // keeping it (max_body_bytes does not apply; the reader keeps its own count);
  // `on_chunk` returns false to end the transfer (a `client` error). Call once, instead of
  // read_body.
  tl::expected<void, Error> read_body_chunks(const std::function<bool(std::string_view chunk)>& on_chunk);

 private:
  friend class BlockingClient;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

class BlockingClient {
 public:
  static tl::expected<BlockingClient, Error> create(ClientOptions options = {});

  // Sends the request and waits (within the reply time-out) for the reply's headers.
  tl::expected<Response, Error> send(const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit BlockingClient(ClientOptions options);
  ClientOptions options_;
  std::shared_ptr<KeptConnections> kept_;  // with keep_connections
};

// The client of every cloud request: the defaults above, 10 s for the reply and 10 s
// for the body.
tl::expected<BlockingClient, Error> cloud_http_client(ClientOptions options = {});

}  // namespace tovi::net
