/*
 * Runs HTTP requests on a thread of its own and hands each outcome to the asio task that awaits
 * it. send has prepare build the transfer on the caller's side and then queues it; from there the
 * Engine's loop owns it, and libcurl's callbacks record the reply in it. Callers and the loop meet
 * at the mutex-guarded command queue, whose cancels and wake-ups name a transfer by id, so one
 * that comes late is ignored.
 */
#include "net/async_client.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include "net/curl_handle.h"
#include "net/curl_request.h"

namespace tovi::net {

namespace {

// The most libcurl is handed of a streamed body at once.
constexpr std::size_t max_chunk = 4096;

// One request on the client's thread: what its easy handle points at, and how far it got.
struct AsyncTransfer {
  std::uint64_t id = 0;
  Slist request_headers;
  Slist connect_to;
  std::string url_text;
  std::string fixed_body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::shared_ptr<BytePipe> pipe;
  std::size_t max_reply_body = 0;
  EasyHandle easy;  // after what it points at, so it goes first

  bool connected = false;
  bool paused = false;
  bool upload_done = false;
  bool early_reply = false;
  bool headers_done = false;
  bool too_large = false;
  AsyncResponse response;

  std::function<void(AsyncResult)> complete;
};

// libcurl calls this for each header line, the blank line that ends a block included. A return
// other than the line's length fails the transfer, which is how an early reply stops the upload.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<AsyncTransfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();  // a new response after an interim one
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    // An interim block such as 103 ends with a blank line too, but the final reply is still to
    // come, so headers_done stays false.
    if (code < 200) return line.size();
    t.response.status = code;
    t.headers_done = true;
    if (t.pipe && !t.upload_done) {
      // The peer answered before the body was sent whole: that answer is the outcome,
      // and the rest of the body is not sent (the transfer is ended here).
      t.early_reply = true;
      t.response.before_body_sent = true;
      return 0;
    }
    return line.size();
  }
  if (auto header = parse_header_line(line)) t.response.headers.push_back(std::move(*header));
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<AsyncTransfer*>(user);
  // Checked before appending, so the body never grows past the limit: with a limit of 10 and 8
  // bytes held, 2 more fit and 3 are refused.
  if (t.response.body.size() + size * count > t.max_reply_body) {
    t.too_large = true;
    return 0;
  }
  t.response.body.append(data, size * count);
  return size * count;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<AsyncTransfer*>(user);
  auto read = t.pipe->read_some(buffer, std::min(size * count, max_chunk));
  switch (read.state) {
    case BytePipe::State::bytes: return read.size;
    // An unpause posted between the empty read and this flag is not lost: commands are handled on
    // this same thread, so it is looked at only after the callback returns.
    case BytePipe::State::empty: t.paused = true; return CURL_READFUNC_PAUSE;
    case BytePipe::State::ended: t.upload_done = true; return 0;
    case BytePipe::State::aborted: break;
  }
  return CURL_READFUNC_ABORT;
}

int on_connected(void* user, char*, char*, int, int) {
  static_cast<AsyncTransfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

template <typename T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

AsyncError failure(ErrorKind kind, std::string detail) {
  AsyncError error;
  error.error = Error{kind, std::move(detail)};
  return error;
}

AsyncError failure(Error cause) { return failure(cause.kind, std::move(cause.detail)); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The roots to trust: the given bundle or the system's, and the extra root after them.
tl::expected<std::optional<std::string>, Error> trusted_roots(const AsyncClientOptions& options) {
  if (options.extra_root_pem.empty()) return options.ca_pem;
  if (!is_pem_certificate(options.extra_root_pem)) {
    return tl::unexpected(Error{ErrorKind::client, "the extra root certificate is not a PEM certificate"});
  }
  std::string roots;
  if (options.ca_pem) {
    roots = *options.ca_pem;
  } else {
    // A joined bundle replaces the default one, so the system's roots have to be in it; a fresh
    // handle reports the default path.
    EasyHandle probe(curl_easy_init());
    char* path = nullptr;
    if (!probe || curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &path) != CURLE_OK || !path) {
      return tl::unexpected(Error{ErrorKind::client, "the system's root certificates were not found"});
    }
    roots = read_file(path);
  }
  // Without the line break, the END line of the last certificate and the BEGIN line of the extra
  // one would run together.
  if (!roots.empty() && roots.back() != '\n') roots += '\n';
  return roots + options.extra_root_pem;
}

}  // namespace

std::optional<std::string_view> AsyncResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignoring_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Parses certificates one after another until a read fails, then learns from OpenSSL's error queue
// why it failed. Two good certificates followed by one with broken base64 count as 2 but end for
// another reason, so the text is refused.
bool is_pem_certificate(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  int certificates = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    X509_free(cert);
    ++certificates;
  }
  // Reading stops at the end (PEM_R_NO_START_LINE) or at something unreadable.
  unsigned long last = ERR_peek_last_error();
  bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  // The last, failing read leaves an error queued even on success; a later OpenSSL call on this
  // thread could take it for its own.
  ERR_clear_error();
  return certificates > 0 && clean_end;
}

// The client's thread and its multi handle.
class AsyncClient::Engine : public std::enable_shared_from_this<AsyncClient::Engine> {
 public:
  explicit Engine(AsyncClientOptions options, std::optional<std::string> roots)
      : options_(std::move(options)), roots_(std::move(roots)), multi_(curl_multi_init()) {}

  // Runs when the last owner lets go. The loop works through what was queued before stop, ends the
  // remaining transfers, and is joined before the members it uses are destroyed.
  ~Engine() {
    post(Command{Command::stop, 0, nullptr});
    if (thread_.joinable()) thread_.join();
  }

  // Kept apart from the constructor, where weak_from_this would still be empty and a failure could
  // not be returned.
  bool start() {
    if (!multi_) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  const AsyncClientOptions& options() const { return options_; }

  tl::expected<std::unique_ptr<AsyncTransfer>, AsyncError> prepare(AsyncRequest& request);

  std::uint64_t next_id() { return ++next_id_; }

  // Braced initialisation evaluates from left to right, so the id is read before the pointer is
  // moved away.
  void add(std::unique_ptr<AsyncTransfer> transfer) { post(Command{Command::add, transfer->id, std::move(transfer)}); }
  void cancel(std::uint64_t id) { post(Command{Command::cancel, id, nullptr}); }
  void unpause(std::uint64_t id) { post(Command{Command::unpause, id, nullptr}); }

 private:
  struct Command {
    enum Kind { add, cancel, unpause, stop } kind;
    std::uint64_t id;
    std::unique_ptr<AsyncTransfer> transfer;
  };

  void post(Command command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    // libcurl allows this multi call from another thread. A wake-up sent while the loop is not
    // polling makes its next poll return at once, so the command does not wait out the poll's
    // time.
    curl_multi_wakeup(multi_.get());
  }

  void run();
  bool handle(Command& command);
  void finish(std::uint64_t id, CURLcode code);
  void end(std::unique_ptr<AsyncTransfer> transfer, AsyncResult result);

  AsyncClientOptions options_;
  std::optional<std::string> roots_;
  MultiHandle multi_;
  std::thread thread_;
  std::atomic<std::uint64_t> next_id_{0};

  std::mutex mutex_;
  std::vector<Command> commands_;

  // The client's thread alone touches these.
  std::unordered_map<std::uint64_t, std::unique_ptr<AsyncTransfer>> transfers_;
};

// Touches neither the multi handle nor the map, so a bad request fails without involving the
// client's thread. The transfer lives on the heap because libcurl keeps raw pointers into it,
// which must stay valid when ownership moves.
tl::expected<std::unique_ptr<AsyncTransfer>, AsyncError> AsyncClient::Engine::prepare(AsyncRequest& request) {
  if (auto checked = check_request(request.http); !checked) return tl::unexpected(failure(checked.error()));
  auto t = std::make_unique<AsyncTransfer>();
  t->id = next_id();
  t->url_text = request.http.url.href(/*exclude_fragment=*/true);
  t->pipe = std::move(request.body_stream);
  t->max_reply_body = options_.max_reply_body;
  t->easy.reset(curl_easy_init());
  if (!t->easy) return tl::unexpected(failure(ErrorKind::client, "libcurl handles unavailable"));

  const auto& http = request.http;
  const bool has_body = t->pipe || http.body;
  auto lines = header_lines(http.headers, suppressed_default_headers(http, t->pipe != nullptr));
  if (!lines) return tl::unexpected(failure(lines.error()));
  t->request_headers = std::move(*lines);
  for (const auto& entry : options_.connect_to) {
    if (!slist_append(t->connect_to, entry.c_str())) return tl::unexpected(failure(ErrorKind::client, "out of memory"));
  }

  CURL* easy = t->easy.get();
  bool ok = set_common_options(easy, t->url_text, t->error_buffer, roots_, t->connect_to) &&
            set(easy, CURLOPT_HTTPHEADER, t->request_headers.get()) &&
            set(easy, CURLOPT_HEADERFUNCTION, &on_header) && set(easy, CURLOPT_HEADERDATA, t.get()) &&
            set(easy, CURLOPT_WRITEFUNCTION, &on_body) && set(easy, CURLOPT_WRITEDATA, t.get()) &&
            set(easy, CURLOPT_PREREQFUNCTION, &on_connected) && set(easy, CURLOPT_PREREQDATA, t.get()) &&
            set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count())) &&
            set(easy, CURLOPT_TIMEOUT_MS, request.timeout ? static_cast<long>(request.timeout->count()) : 0L);
  if (ok && options_.tcp_keepalive) ok = set(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (ok) {
    // Anything but a GET without a body takes the POST path, where CURLOPT_CUSTOMREQUEST only
    // replaces the method's name: a GET with a body goes out as GET but sends it as a POST would.
    if (http.method == "GET" && !has_body) {
      ok = set(easy, CURLOPT_HTTPGET, 1L);
    } else {
      ok = set(easy, CURLOPT_POST, 1L);
      if (ok && http.method != "POST") ok = set(easy, CURLOPT_CUSTOMREQUEST, http.method.c_str());
      if (ok && t->pipe) {
        // No size: libcurl sends the body chunked, as the read callback gives it.
        ok = set(easy, CURLOPT_READFUNCTION, &on_read) && set(easy, CURLOPT_READDATA, t.get());
      } else if (ok) {
        // libcurl does not copy CURLOPT_POSTFIELDS, so the bytes live in the transfer. It is set
        // for an absent body too, since a POST without it would turn to the read callback, by
        // default stdin.
        t->fixed_body = http.body.value_or("");
        ok = set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->fixed_body.size())) &&
             set(easy, CURLOPT_POSTFIELDS, t->fixed_body.data());
      }
    }
  }
  if (!ok) return tl::unexpected(failure(ErrorKind::client, "libcurl refused a setting"));
  return t;
}

void AsyncClient::Engine::run() {
  for (;;) {
    std::vector<Command> commands;
    {
      std::lock_guard lock(mutex_);
      // Swapped out so that the lock is not held while commands run: post takes the same mutex,
      // and a callback set off by a command may reach it.
      commands.swap(commands_);
    }
    for (auto& command : commands) {
      if (!handle(command)) return;
    }
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      AsyncTransfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      // The result is passed by value, because msg must not be read once finish has removed the
      // handle.
      if (t) finish(t->id, msg->data.result);
    }
    curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
  }
}

bool AsyncClient::Engine::handle(Command& command) {
  switch (command.kind) {
    case Command::add: {
      AsyncTransfer& t = *command.transfer;
      curl_easy_setopt(t.easy.get(), CURLOPT_PRIVATE, &t);
      if (curl_multi_add_handle(multi_.get(), t.easy.get()) != CURLM_OK) {
        end(std::move(command.transfer), tl::unexpected(failure(ErrorKind::client, "the request could not be started")));
        return true;
      }
      if (t.pipe) {
        // Woken from the writer's thread, which may outlive this client.
        t.pipe->on_readable([weak = weak_from_this(), id = t.id] {
          if (auto engine = weak.lock()) engine->unpause(id);
        });
      }
      transfers_.emplace(t.id, std::move(command.transfer));
      return true;
    }
    case Command::cancel: {
      auto found = transfers_.find(command.id);
      if (found == transfers_.end()) return true;
      auto t = std::move(found->second);
      transfers_.erase(found);
      // libcurl wants the easy handle out of the multi handle before it is destroyed, which
      // happens in end.
      curl_multi_remove_handle(multi_.get(), t->easy.get());
      AsyncError error = failure(ErrorKind::client, "the request was cancelled");
      error.cancelled = true;
      end(std::move(t), tl::unexpected(std::move(error)));
      return true;
    }
    case Command::unpause: {
      auto found = transfers_.find(command.id);
      if (found == transfers_.end() || !found->second->paused) return true;
      // Cleared before resuming, so that a new pause noted by on_read is not wiped out afterwards.
      found->second->paused = false;
      curl_easy_pause(found->second->easy.get(), CURLPAUSE_CONT);
      return true;
    }
    case Command::stop:
      for (auto& [id, t] : transfers_) {
        curl_multi_remove_handle(multi_.get(), t->easy.get());
        AsyncError error = failure(ErrorKind::client, "the HTTP client was closed");
        error.cancelled = true;
        end(std::move(t), tl::unexpected(std::move(error)));
      }
      transfers_.clear();
      return false;
  }
  return true;
}

void AsyncClient::Engine::finish(std::uint64_t id, CURLcode code) {
  auto found = transfers_.find(id);
  if (found == transfers_.end()) return;
  auto t = std::move(found->second);
  transfers_.erase(found);
  curl_multi_remove_handle(multi_.get(), t->easy.get());

  // An early reply counts although code reports an error, since on_header itself broke off the
  // transfer.
  if (t->early_reply || (code == CURLE_OK && t->headers_done)) {
    // Taken out first: within one call, the order of moving t and reading its response would be
    // unspecified.
    AsyncResponse response = std::move(t->response);
    end(std::move(t), std::move(response));
    return;
  }
  AsyncError error;
  if (t->too_large) {
    error.error = Error{ErrorKind::transfer, "the reply body is larger than " + std::to_string(t->max_reply_body) + " bytes"};
    error.status = t->response.status;
  } else {
    error.error = curl_failure(code, t->error_buffer, t->url_text);
    if (t->headers_done) error.status = t->response.status;
    // A time-out while connecting sets both connect and timeout; one after the request went out
    // sets timeout alone.
    error.connect = !t->connected;
    error.timeout = code == CURLE_OPERATION_TIMEDOUT;
    if (code == CURLE_OK) error.error = Error{ErrorKind::transfer, "the reply ended without headers"};
  }
  end(std::move(t), tl::unexpected(std::move(error)));
}

// The completion is moved out and called last, so the easy handle and its buffers are gone before
// the awaiting task can learn the outcome.
void AsyncClient::Engine::end(std::unique_ptr<AsyncTransfer> transfer, AsyncResult result) {
  if (transfer->pipe) transfer->pipe->close_reader();
  auto complete = std::move(transfer->complete);
  transfer.reset();
  if (complete) complete(std::move(result));
}

tl::expected<AsyncClient, Error> AsyncClient::create(AsyncClientOptions options) {
  if (!curl_ready()) return tl::unexpected(Error{ErrorKind::client, "libcurl could not be initialised"});
  auto roots = trusted_roots(options);
  if (!roots) return tl::unexpected(roots.error());
  auto engine = std::make_shared<Engine>(std::move(options), std::move(*roots));
  if (!engine->start()) return tl::unexpected(Error{ErrorKind::client, "libcurl handles unavailable"});
  return AsyncClient(std::move(engine));
}

// A moved-from client has no engine: it may be destroyed or assigned to, but send and options need
// one.
AsyncClient::AsyncClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
AsyncClient::AsyncClient(AsyncClient&&) noexcept = default;
AsyncClient& AsyncClient::operator=(AsyncClient&&) noexcept = default;
AsyncClient::~AsyncClient() = default;

const AsyncClientOptions& AsyncClient::options() const { return engine_->options(); }

asio::awaitable<AsyncResult> AsyncClient::send(AsyncRequest request) const {
  auto prepared = engine_->prepare(request);
  if (!prepared) co_return tl::unexpected(std::move(prepared.error()));
  // Held weakly, so a waiting task does not keep the engine alive; destroying the client ends the
  // request instead.
  std::weak_ptr<Engine> weak = engine_;
  auto initiate = [weak, transfer = std::move(*prepared)](auto handler) mutable {
    using Handler = decltype(handler);
    auto engine = weak.lock();
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    // std::function needs a copyable target and the handler can only be moved, so it is shared.
    auto shared = std::make_shared<Handler>(std::move(handler));
    // The executor cannot see work done on the client's thread; the guard keeps its context from
    // running out of work while the request is in flight.
    auto work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(executor);
    transfer->complete = [shared, work](AsyncResult result) {
      // Posted, not called directly, so that the task resumes on its own executor and, in the
      // closed case below, not inside the initiating function.
      asio::post(work->get_executor(), [shared, work, result = std::move(result)]() mutable {
        (*shared)(std::move(result));
      });
    };
    if (!engine) {
      auto complete = std::move(transfer->complete);
      complete(tl::unexpected(failure(ErrorKind::client, "the HTTP client was closed")));
      return;
    }
    if (slot.is_connected()) {
      // Only queues a cancel; the task still completes the usual way, with cancelled set, or with
      // the reply if that came first.
      slot.assign([weak, id = transfer->id](asio::cancellation_type) {
        if (auto engine = weak.lock()) engine->cancel(id);
      });
    }
    // From here the client's thread may finish and free the transfer at any moment, so the slot is
    // assigned before it.
    engine->add(std::move(transfer));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(AsyncResult)>(std::move(initiate),
                                                                                              asio::use_awaitable);
}

}  // namespace tovi::net
