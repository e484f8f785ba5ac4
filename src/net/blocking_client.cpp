#include "net/blocking_client.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <tuple>
#include <utility>

#include "net/curl_handle.h"
#include "net/curl_request.h"

namespace tovi::net {

// A keeping client's handles between requests: the multi handle holds the connection and
// DNS caches, the easy handle the TLS session cache. Lent to one request at a time.
struct KeptConnections {
  std::mutex mutex;
  EasyHandle easy;
  MultiHandle multi;

  std::pair<EasyHandle, MultiHandle> lend() {
    std::lock_guard lock(mutex);
    return {std::move(easy), std::move(multi)};
  }
  void give_back(EasyHandle returned_easy, MultiHandle returned_multi) {
    std::lock_guard lock(mutex);
    if (easy || multi) return;  // another request's are kept already; these go
    easy = std::move(returned_easy);
    multi = std::move(returned_multi);
  }
};

// One request in flight: its handles, what the callbacks collected, how far it got.
struct Transfer {
  // Declared first so they outlive the easy handle that points at them.
  Slist request_headers;
  Slist connect_to;
  std::string post_body;
  EasyHandle easy;
  MultiHandle multi;
  bool attached = false;
  std::shared_ptr<KeptConnections> kept;  // where the handles go back once the transfer is over

  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string url_text;  // scrubbed from every diagnostic
  ClientOptions options;

  long status = 0;
  std::vector<Header> headers;
  bool headers_done = false;
  std::string body;
  bool body_too_large = false;
  // The body is held back (the transfer paused) until the caller asks for it, so a reader
  // of pieces sees them as they arrive.
  bool body_wanted = false;
  const std::function<bool(std::string_view)>* sink = nullptr;  // set while read_body_chunks runs
  bool sink_refused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // The connection (new or reused, TLS included) was up and the request about to go out;
  // false again while a new one is set up (libcurl's resend after a kept one had closed).
  bool connected = false;

  ~Transfer() { end(); }

  // Detaches the handle; a transfer cut short closes its connection. A keeping client gets
  // the handles back, their settings cleared (they point into this transfer).
  void end() {
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
    attached = false;
    if (kept && easy && multi) {
      curl_easy_reset(easy.get());
      kept->give_back(std::move(easy), std::move(multi));
    }
  }
};

namespace {

// Whole seconds are shown as seconds: 2000 ms gives "2 s", 1500 ms gives "1500 ms".
std::string format_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx one): forget the earlier headers.
    t.headers.clear();
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    // The blank line after an interim reply such as 103 leaves headers_done false, so drive keeps
    // waiting for the final one.
    if (code >= 200) {
      t.status = code;
      t.headers_done = true;
    }
    // The full size and not line.size(): the line end was cut off above, and a smaller count would
    // make libcurl end the transfer.
    return size * count;
  }
  if (auto header = parse_header_line(line)) t.headers.push_back(std::move(*header));
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // libcurl keeps the refused piece and delivers it again once the transfer is unpaused, so
  // nothing is lost.
  if (!t.body_wanted) return CURL_WRITEFUNC_PAUSE;
  if (t.sink) {
    if (!(*t.sink)(std::string_view(data, size * count))) {
      t.sink_refused = true;
      return 0;  // libcurl ends the transfer with a write error
    }
    return size * count;
  }
  // The subtraction cannot wrap, because the body grows only after this test. With a limit of 10
  // and 8 bytes stored, 2 more fit and 3 are refused.
  if (size * count > t.options.max_body_bytes - t.body.size()) {
    t.body_too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t.body.append(data, size * count);
  return size * count;
}

int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

int on_new_socket(void* user, curl_socket_t, curlsocktype) {
  static_cast<Transfer*>(user)->connected = false;
  return CURL_SOCKOPT_OK;
}

// A failure of the transfer, marked when it came before the connection was up.
Error transfer_failure(const Transfer& t, Error error) {
  error.connect = !t.connected;
  return error;
}

Error transfer_failure(const Transfer& t) {
  return transfer_failure(t, curl_failure(t.result, t.error_buffer, t.url_text));
}

enum class Until { headers, end };

// Drives the transfer until the headers are in (or it ended), or until the end.
tl::expected<void, Error> drive(Transfer& t, Until until, std::chrono::milliseconds budget) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + budget;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(t.multi.get(), &running) != CURLM_OK) {
      return tl::unexpected(Error{ErrorKind::client, "the transfer could not be driven"});
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy.get()) {
        t.finished = true;
        t.result = msg->data.result;
      }
    }
    if (t.finished) {
      t.end();  // the connection is free for the client's next request
      return {};
    }
    if (until == Until::headers && t.headers_done) return {};

    auto now = clock::now();
    if (now >= deadline) {
      std::string what = until == Until::headers ? "no reply within " : "body not read within ";
      return tl::unexpected(transfer_failure(t, Error{ErrorKind::timeout, what + format_duration(budget)}));
    }
    // One wait until the deadline: the poll returns at any activity and keeps libcurl's own
    // timers, so a reply held for seconds wakes the thread once instead of every second.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int wait_ms = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    if (curl_multi_poll(t.multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      return tl::unexpected(Error{ErrorKind::client, "the transfer could not be polled"});
    }
  }
}

template <typename T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

}  // namespace

// Puts a fixed phrase for the kind before the detail, as in "timed out: no reply within 10 s".
std::string Error::render() const {
  std::string_view what = "HTTP client error";
  switch (kind) {
    case ErrorKind::unsupported_scheme: what = "unsupported scheme"; break;
    case ErrorKind::invalid_request: what = "invalid request"; break;
    case ErrorKind::connect: what = "connection failed"; break;
    case ErrorKind::tls: what = "TLS failure"; break;
    case ErrorKind::timeout: what = "timed out"; break;
    case ErrorKind::transfer: what = "transfer failed"; break;
    case ErrorKind::body_too_large: what = "reply too large"; break;
    case ErrorKind::client: break;
  }
  return std::string(what) + ": " + detail;
}

// Takes over the live transfer. A Response that was moved from has none, so its methods must not
// be called.
Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const { return transfer_->status; }
const std::vector<Header>& Response::headers() const { return transfer_->headers; }

// The view points into the heap-held transfer, so it stays valid when the Response is moved but
// not after it is destroyed.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : transfer_->headers) {
    if (equals_ignoring_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Lets the held-back body flow; libcurl hands what it kept to on_body at once. A piece that
// on_body refuses there ends the transfer, which the next drive reports.
static void start_body(Transfer& t) {
  t.body_wanted = true;
  if (!t.finished) (void)curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
}

tl::expected<std::string, Error> Response::read_body() {
  Transfer& t = *transfer_;
  start_body(t);
  if (!t.finished) {
    auto driven = drive(t, Until::end, t.options.body_timeout);
    if (!driven) return tl::unexpected(driven.error());
  }
  if (t.body_too_large) {
    return tl::unexpected(
        Error{ErrorKind::body_too_large, "the body is longer than " + std::to_string(t.options.max_body_bytes) + " bytes"});
  }
  if (t.result != CURLE_OK) return tl::unexpected(transfer_failure(t));
  return std::move(t.body);
}

tl::expected<void, Error> Response::read_body_chunks(const std::function<bool(std::string_view)>& on_chunk) {
  Transfer& t = *transfer_;
  t.sink = &on_chunk;
  start_body(t);
  if (!t.finished && !t.sink_refused) {
    auto driven = drive(t, Until::end, t.options.body_timeout);
    if (!driven) {
      t.sink = nullptr;
      return tl::unexpected(driven.error());
    }
  }
  t.sink = nullptr;
  if (t.sink_refused) return tl::unexpected(Error{ErrorKind::client, "the reader ended the transfer"});
  if (t.result != CURLE_OK) return tl::unexpected(transfer_failure(t));
  return {};
}

tl::expected<BlockingClient, Error> BlockingClient::create(ClientOptions options) {
  if (!curl_ready()) return tl::unexpected(Error{ErrorKind::client, "libcurl could not be initialised"});
  return BlockingClient(std::move(options));
}

BlockingClient::BlockingClient(ClientOptions options) : options_(std::move(options)) {
  if (options_.keep_connections) kept_ = std::make_shared<KeptConnections>();
}

tl::expected<Response, Error> BlockingClient::send(const Request& request) const {
  const bool plain_http = options_.allow_http && request.url.scheme() == "http";
  if (auto checked = check_request(request, options_.allow_http); !checked) return tl::unexpected(checked.error());

  auto t = std::make_unique<Transfer>();
  t->options = options_;
  t->url_text = request.url.href(/*exclude_fragment=*/true);
  if (kept_) {
    t->kept = kept_;
    std::tie(t->easy, t->multi) = kept_->lend();
  }
  if (!t->easy) t->easy.reset(curl_easy_init());
  if (!t->multi) t->multi.reset(curl_multi_init());
  if (!t->easy || !t->multi) return tl::unexpected(Error{ErrorKind::client, "libcurl handles unavailable"});

  CURL* easy = t->easy.get();
  auto lines = header_lines(request.headers, suppressed_default_headers(request));
  if (!lines) return tl::unexpected(lines.error());
  t->request_headers = std::move(*lines);
  for (const auto& entry : options_.connect_to) {
    if (!slist_append(t->connect_to, entry.c_str())) return tl::unexpected(Error{ErrorKind::client, "out of memory"});
  }

  bool ok = set_common_options(easy, t->url_text, t->error_buffer, options_.ca_pem, t->connect_to) &&
            set(easy, CURLOPT_HEADERFUNCTION, &on_header) && set(easy, CURLOPT_HEADERDATA, t.get()) &&
            set(easy, CURLOPT_WRITEFUNCTION, &on_body) && set(easy, CURLOPT_WRITEDATA, t.get()) &&
            set(easy, CURLOPT_PREREQFUNCTION, &on_connected) && set(easy, CURLOPT_PREREQDATA, t.get()) &&
            set(easy, CURLOPT_SOCKOPTFUNCTION, &on_new_socket) && set(easy, CURLOPT_SOCKOPTDATA, t.get());
  if (ok && t->request_headers) ok = set(easy, CURLOPT_HTTPHEADER, t->request_headers.get());
  if (ok && options_.total_timeout) ok = set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
  if (ok && plain_http) ok = set(easy, CURLOPT_PROTOCOLS_STR, "http");
  if (ok) {
    if (request.method == "GET" && !request.body) {
      ok = set(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      ok = set(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") ok = set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (ok && (request.body || request.method == "POST")) {
        t->post_body = request.body.value_or("");
        ok = set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->post_body.size())) &&
             set(easy, CURLOPT_POSTFIELDS, t->post_body.data());
      }
    }
  }
  if (!ok) return tl::unexpected(Error{ErrorKind::client, "libcurl refused a setting"});

  if (curl_multi_add_handle(t->multi.get(), easy) != CURLM_OK) {
    return tl::unexpected(Error{ErrorKind::client, "the transfer could not be started"});
  }
  t->attached = true;

  auto driven = drive(*t, Until::headers, options_.reply_timeout);
  if (!driven) return tl::unexpected(driven.error());
  if (!t->headers_done) {
    if (t->result != CURLE_OK) return tl::unexpected(transfer_failure(*t));
    return tl::unexpected(transfer_failure(*t, Error{ErrorKind::transfer, "the reply ended without headers"}));
  }
  return Response(std::move(t));
}

tl::expected<BlockingClient, Error> cloud_http_client(ClientOptions options) {
  return BlockingClient::create(std::move(options));
}

}  // namespace tovi::net
