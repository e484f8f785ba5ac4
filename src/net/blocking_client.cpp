#include "net/blocking_client.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/curl_handle.h"

namespace tovi::net {

// One request in flight: its handles, what the callbacks collected, how far it got.
struct Transfer {
  // Declared first so they outlive the easy handle that points at them.
  Slist request_headers;
  Slist connect_to;
  std::string post_body;
  EasyHandle easy;
  MultiHandle multi;
  bool attached = false;

  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string url_text;  // scrubbed from every diagnostic
  ClientOptions options;

  long status = 0;
  std::vector<Header> headers;
  bool headers_done = false;
  std::string body;
  bool finished = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
  }
};

namespace {

std::string format_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

bool has_forbidden_byte(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string without(std::string text, std::string_view needle) {
  if (needle.empty()) return text;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
    text.replace(at, needle.size(), "<url>");
    at += 5;
  }
  return text;
}

Error transfer_error(const Transfer& t, CURLcode code) {
  ErrorKind kind = ErrorKind::transfer;
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: kind = ErrorKind::unsupported_scheme; break;
    case CURLE_URL_MALFORMAT: kind = ErrorKind::invalid_request; break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: kind = ErrorKind::connect; break;
    case CURLE_OPERATION_TIMEDOUT: kind = ErrorKind::timeout; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED: kind = ErrorKind::tls; break;
    default: break;
  }
  std::string detail = t.error_buffer[0] ? std::string(t.error_buffer) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  return Error{kind, without(std::move(detail), t.url_text)};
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
    if (code >= 200) {
      t.status = code;
      t.headers_done = true;
    }
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.body.append(data, size * count);
  return size * count;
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
    if (t.finished || (until == Until::headers && t.headers_done)) return {};

    auto now = clock::now();
    if (now >= deadline) {
      std::string what = until == Until::headers ? "no reply within " : "body not read within ";
      return tl::unexpected(Error{ErrorKind::timeout, what + format_duration(budget)});
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int wait_ms = static_cast<int>(std::min<long long>(left, 1000));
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

std::string Error::render() const {
  std::string_view what = "HTTP client error";
  switch (kind) {
    case ErrorKind::unsupported_scheme: what = "unsupported scheme"; break;
    case ErrorKind::invalid_request: what = "invalid request"; break;
    case ErrorKind::connect: what = "connection failed"; break;
    case ErrorKind::tls: what = "TLS failure"; break;
    case ErrorKind::timeout: what = "timed out"; break;
    case ErrorKind::transfer: what = "transfer failed"; break;
    case ErrorKind::client: break;
  }
  return std::string(what) + ": " + detail;
}

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const { return transfer_->status; }
const std::vector<Header>& Response::headers() const { return transfer_->headers; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : transfer_->headers) {
    if (equals_ignoring_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

tl::expected<std::string, Error> Response::read_body() {
  Transfer& t = *transfer_;
  if (!t.finished) {
    auto driven = drive(t, Until::end, t.options.body_timeout);
    if (!driven) return tl::unexpected(driven.error());
  }
  if (t.result != CURLE_OK) return tl::unexpected(transfer_error(t, t.result));
  return std::move(t.body);
}

tl::expected<BlockingClient, Error> BlockingClient::create(ClientOptions options) {
  if (!curl_ready()) return tl::unexpected(Error{ErrorKind::client, "libcurl could not be initialised"});
  return BlockingClient(std::move(options));
}

tl::expected<Response, Error> BlockingClient::send(const Request& request) const {
  if (request.url.scheme() != "https") {
    return tl::unexpected(Error{ErrorKind::unsupported_scheme, "only https URLs may be requested"});
  }
  for (const auto& h : request.headers) {
    // libcurl sends header lines raw: a CR or LF would smuggle in headers of its own.
    if (h.name.empty() || h.name.find(':') != std::string::npos || has_forbidden_byte(h.name) ||
        has_forbidden_byte(h.value)) {
      return tl::unexpected(Error{ErrorKind::invalid_request, "header " + h.name + " holds a forbidden character"});
    }
  }
  if (request.method.empty() || has_forbidden_byte(request.method) ||
      request.method.find_first_of(" \t") != std::string::npos) {
    return tl::unexpected(Error{ErrorKind::invalid_request, "invalid method"});
  }

  auto t = std::make_unique<Transfer>();
  t->options = options_;
  t->url_text = request.url.href(/*exclude_fragment=*/true);
  t->easy.reset(curl_easy_init());
  t->multi.reset(curl_multi_init());
  if (!t->easy || !t->multi) return tl::unexpected(Error{ErrorKind::client, "libcurl handles unavailable"});

  CURL* easy = t->easy.get();
  for (const auto& h : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!slist_append(t->request_headers, line.c_str())) {
      return tl::unexpected(Error{ErrorKind::client, "out of memory"});
    }
  }
  for (const auto& entry : options_.connect_to) {
    if (!slist_append(t->connect_to, entry.c_str())) return tl::unexpected(Error{ErrorKind::client, "out of memory"});
  }

  bool ok = set(easy, CURLOPT_URL, t->url_text.c_str()) && set(easy, CURLOPT_PROTOCOLS_STR, "https") &&
            set(easy, CURLOPT_FOLLOWLOCATION, 0L) && set(easy, CURLOPT_NOSIGNAL, 1L) &&
            set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(easy, CURLOPT_ERRORBUFFER, t->error_buffer) &&
            set(easy, CURLOPT_HEADERFUNCTION, &on_header) && set(easy, CURLOPT_HEADERDATA, t.get()) &&
            set(easy, CURLOPT_WRITEFUNCTION, &on_body) && set(easy, CURLOPT_WRITEDATA, t.get());
  if (ok && t->request_headers) ok = set(easy, CURLOPT_HTTPHEADER, t->request_headers.get());
  if (ok && t->connect_to) ok = set(easy, CURLOPT_CONNECT_TO, t->connect_to.get());
  if (ok && options_.ca_pem) {
    curl_blob blob{const_cast<char*>(options_.ca_pem->data()), options_.ca_pem->size(), CURL_BLOB_COPY};
    ok = set(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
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
    if (t->result != CURLE_OK) return tl::unexpected(transfer_error(*t, t->result));
    return tl::unexpected(Error{ErrorKind::transfer, "the reply ended without headers"});
  }
  return Response(std::move(t));
}

tl::expected<BlockingClient, Error> cloud_http_client(ClientOptions options) {
  return BlockingClient::create(std::move(options));
}

}  // namespace tovi::net
