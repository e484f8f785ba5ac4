// Streaming an inference job's output to the cloud: worker output lines read from a pipe
// by pump_worker_output, through the 64 KiB upload pipe and the async client, uploaded
// chunked over TLS on loopback to a sink server that only parses the chunk framing.
//
// The worker's side of every upload is a child process (forked) that writes 16 MiB of
// 100-byte lines into an OS pipe in 64 KiB writes, then the end line "\n", and exits, as a
// worker streams a long answer.
//
//   Upload_pump_async_client/N   N uploads at once, each pumped from its own child's pipe
//                                into its own async client (one per model channel, as the
//                                program has; 4 runtime threads for the pumps)
//   Upload_plain_libcurl_pipe/N  the floor: N threads, each one chunked libcurl POST whose
//                                read callback reads 4096 bytes at a time from its child's
//                                pipe with read(2) and sends them as they are, until the
//                                pipe ends; same sink, same run
//   Upload_plain_libcurl_memory  the floor without a pipe: the same bytes as one chunked
//                                libcurl POST, 4096-byte reads from memory
//   DesktopText                  desktop text lines per second from the worker pipe to the
//                                page's channel (none uploaded)
//   LineLatency                  one line written into the worker pipe until the sink has
//                                its bytes, with the upload running (mean per line)
//
// cpu_ms_per_upload: this process's CPU time (every thread, user and system) per upload,
// less the sink's, which every variant pays alike; the child writers are not counted.
// switches_per_upload: the process's context switches per upload, the sink's included.
// Run pinned, e.g. `taskset -c 4-7 inference_bench`; compare each variant with its floor
// from the same run.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tovi/build_config.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_model/inference_output.h"
#include "os/unique_fd.h"
#include "net/async_client.h"
#include "net/curl_handle.h"
#include "unit/net/https_standin.h"

using namespace asio::experimental::awaitable_operators;
namespace cm = tovi::cloud_model;

namespace {

const std::string host(tovi::build::cloud_host);
constexpr std::size_t upload_bytes = 16 * 1024 * 1024;
const std::string line_100 = std::string(99, 'x') + "\n";
constexpr int max_lanes = 16;

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

std::int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return nanoseconds(t);
}

std::int64_t process_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return nanoseconds(t);
}

// A TLS server that reads chunked request bodies, counts their bytes and answers 200.
class Sink {
 public:
  explicit Sink(const tovi::test::TestPki& pki) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate_chain_file(ctx_.get(), pki.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_.get(), pki.key.c_str(), SSL_FILETYPE_PEM);
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }

  std::uint16_t port() const { return port_; }
  std::size_t received() const { return received_.load(); }
  // CPU time the sink's threads spent on the requests that have ended.
  std::int64_t cpu_ns() const { return cpu_ns_.load(); }

  // Waits until at least `bytes` body bytes have arrived in all.
  void wait_for(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return received_.load() >= bytes; });
  }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }

  void add(std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      received_ += n;
    }
    cv_.notify_all();
  }

  void serve(int fd) {
    std::int64_t mark = thread_cpu_ns();
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    std::string buffer;
    char data[65536];
    // Reads more of the stream into `buffer`; false once the connection has ended.
    auto more = [&] {
      int n = SSL_read(ssl, data, sizeof data);
      if (n > 0) buffer.append(data, static_cast<std::size_t>(n));
      return n > 0;
    };
    if (SSL_accept(ssl) == 1) {
      for (;;) {
        // Head.
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
          if (!more()) goto done;
        }
        buffer.erase(0, end + 4);
        // Chunks, counted as each one is in.
        for (;;) {
          std::size_t eol;
          while ((eol = buffer.find("\r\n")) == std::string::npos) {
            if (!more()) goto done;
          }
          std::size_t size = std::stoul(buffer.substr(0, eol), nullptr, 16);
          buffer.erase(0, eol + 2);
          while (buffer.size() < size + 2) {
            if (!more()) goto done;
          }
          buffer.erase(0, size + 2);
          if (size == 0) break;
          add(size);
        }
        // Counted before the reply, so a client that has its reply sees this request's share.
        std::int64_t now = thread_cpu_ns();
        cpu_ns_ += now - mark;
        mark = now;
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        SSL_write(ssl, reply, sizeof reply - 1);
      }
    }
  done:
    cpu_ns_ += thread_cpu_ns() - mark;
    SSL_free(ssl);
    ::close(fd);
  }

  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  tovi::os::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> received_{0};
  std::atomic<std::int64_t> cpu_ns_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

struct CountingSink : tovi::framework::ChannelSink {
  std::atomic<std::size_t> messages{0};
  tovi::framework::Result<void> send_channel_message(std::uint32_t, std::string) override {
    ++messages;
    return {};
  }
};

struct World {
  World() {
    pki = tovi::test::test_pki({host});
    sink = std::make_unique<Sink>(*pki);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    tovi::net::AsyncClientOptions options;
    options.ca_pem = pki->ca_pem;
    options.connect_to = {connect_to()};
    for (int i = 0; i < max_lanes; ++i) clients.push_back(std::move(*tovi::net::AsyncClient::create(options)));
  }
  ~World() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::string connect_to() const { return host + ":443:127.0.0.1:" + std::to_string(sink->port()); }
  std::string url() const { return "https://" + host + "/api/desktop-model/result/bench"; }

  const tovi::test::TestPki* pki = nullptr;
  std::unique_ptr<Sink> sink;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::vector<tovi::net::AsyncClient> clients;  // one per lane, as one per model channel
};

World& world() {
  static World w;
  return w;
}

// One job's streaming: pump from `worker_read_fd` (taken over) while uploading.
asio::awaitable<bool> stream_job(const World& w, const tovi::net::AsyncClient& client, int worker_read_fd,
                                 const std::optional<tovi::framework::Channel>& on_body) {
  cm::WorkerOutput output(asio::posix::stream_descriptor(co_await asio::this_coro::executor, worker_read_fd));
  auto pipe = tovi::net::BytePipe::create();
  tovi::net::AsyncRequest request;
  request.http.method = "POST";
  request.http.url = *tovi::url::Url::parse(w.url());
  request.http.headers = {{"content-type", "application/x-ndjson"}};
  request.body_stream = pipe;
  std::optional<cm::DisplayTarget> display = cm::DisplayTarget{"a", "t", "r"};
  auto upload = client.send(std::move(request));
  auto pump = cm::pump_worker_output(output, *pipe, display, on_body);
  auto [reply, pumped] = co_await (std::move(upload) && std::move(pump));
  co_return reply && pumped;
}

bool stream_job(World& w, int worker_read_fd, const std::optional<tovi::framework::Channel>& on_body) {
  return asio::co_spawn(w.io, stream_job(w, w.clients.front(), worker_read_fd, on_body), asio::use_future).get();
}

void write_all(int fd, const std::string& bytes) { (void)tovi::os::write_all(fd, bytes); }

// 64 KiB of 100-byte lines, the writes of a feed.
const std::string& feed_block() {
  static const std::string block = [] {
    std::string b;
    while (b.size() + line_100.size() <= 65536) b += line_100;
    return b;
  }();
  return block;
}

// The bytes of upload lines one feed writes (its end line aside).
std::size_t feed_bytes() {
  const std::size_t block = feed_block().size();
  return (upload_bytes + block - 1) / block * block;
}

// A worker's side of one upload: a child process writing into the pipe whose read end it
// hands back; reaped by `reap`.
struct Feed {
  int read_fd = -1;
  pid_t pid = -1;
};

Feed start_feed() {
  const std::string& block = feed_block();
  const std::size_t blocks = feed_bytes() / block.size();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: the parent has threads. Other feeds' pipes are
    // closed, so each reader sees its own end.
    ::dup2(fds[1], STDOUT_FILENO);
    ::close_range(3, ~0U, 0);
    for (std::size_t i = 0; i < blocks; ++i) (void)tovi::os::write_all(STDOUT_FILENO, block);
    (void)tovi::os::write_all(STDOUT_FILENO, "\n");
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  return {fds[0], pid};
}

void reap(const Feed& feed) {
  if (feed.pid > 0) ::waitpid(feed.pid, nullptr, 0);
}

// Context switches of all this process's threads, the sink's included.
long context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// The client's share of the CPU over a benchmark: the process's time less the sink's; and
// the process's context switches.
class CpuMeter {
 public:
  explicit CpuMeter(const Sink& sink) : sink_(sink), start_(now()), switches_(context_switches()) {}
  void report(benchmark::State& state, int uploads_per_iteration) const {
    double uploads = static_cast<double>(state.iterations()) * uploads_per_iteration;
    if (uploads <= 0) return;
    state.counters["cpu_ms_per_upload"] = static_cast<double>(now() - start_) / 1e6 / uploads;
    state.counters["switches_per_upload"] = static_cast<double>(context_switches() - switches_) / uploads;
  }

 private:
  std::int64_t now() const { return process_cpu_ns() - sink_.cpu_ns(); }
  const Sink& sink_;
  std::int64_t start_;
  long switches_;
};

void set_bytes(benchmark::State& state, int lanes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * lanes * static_cast<int64_t>(feed_bytes()));
}

void Upload_pump_async_client(benchmark::State& state) {
  World& w = world();
  const int lanes = static_cast<int>(state.range(0));
  CpuMeter cpu(*w.sink);
  for (auto _ : state) {
    std::vector<Feed> feeds;
    std::vector<std::future<bool>> jobs;
    for (int i = 0; i < lanes; ++i) feeds.push_back(start_feed());
    for (int i = 0; i < lanes; ++i) {
      auto job = stream_job(w, w.clients[i], feeds[i].read_fd, std::nullopt);
      jobs.push_back(asio::co_spawn(w.io, std::move(job), asio::use_future));
    }
    bool ok = true;
    for (auto& job : jobs) ok = job.get() && ok;
    for (const auto& feed : feeds) reap(feed);
    if (!ok) state.SkipWithError("upload failed");
  }
  cpu.report(state, lanes);
  set_bytes(state, lanes);
}

// One plain libcurl POST over a kept connection: chunked, its body from a read callback.
class PlainUpload {
 public:
  explicit PlainUpload(const World& w) : easy_(curl_easy_init()), url_(w.url()) {
    tovi::net::slist_append(headers_, "content-type: application/x-ndjson");
    tovi::net::slist_append(headers_, "Expect:");
    tovi::net::slist_append(connect_to_, w.connect_to().c_str());
    curl_blob blob{const_cast<char*>(w.pki->ca_pem.data()), w.pki->ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy_.get(), CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy_.get(), CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_.get(), CURLOPT_CONNECT_TO, connect_to_.get());
    curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(easy_.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(easy_.get(), CURLOPT_WRITEFUNCTION, &discard);
  }

  bool perform(curl_read_callback read, void* body) {
    curl_easy_setopt(easy_.get(), CURLOPT_READFUNCTION, read);
    curl_easy_setopt(easy_.get(), CURLOPT_READDATA, body);
    return curl_easy_perform(easy_.get()) == CURLE_OK;
  }

 private:
  static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

  tovi::net::EasyHandle easy_;
  tovi::net::Slist headers_, connect_to_;
  std::string url_;
};

// The floor's body: 4096 bytes at a time from the feed's pipe, until it ends.
size_t pipe_read(char* buffer, size_t size, size_t count, void* user) {
  int fd = *static_cast<int*>(user);
  for (;;) {
    ssize_t n = ::read(fd, buffer, std::min(size * count, std::size_t{4096}));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

void Upload_plain_libcurl_pipe(benchmark::State& state) {
  World& w = world();
  const int lanes = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<PlainUpload>> uploads;
  for (int i = 0; i < lanes; ++i) uploads.push_back(std::make_unique<PlainUpload>(w));
  CpuMeter cpu(*w.sink);
  for (auto _ : state) {
    std::vector<Feed> feeds;
    for (int i = 0; i < lanes; ++i) feeds.push_back(start_feed());
    std::atomic<bool> ok = true;
    std::vector<std::thread> threads;
    for (int i = 0; i < lanes; ++i) {
      threads.emplace_back([&, i] {
        if (!uploads[i]->perform(&pipe_read, &feeds[i].read_fd)) ok = false;
        ::close(feeds[i].read_fd);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& feed : feeds) reap(feed);
    if (!ok) state.SkipWithError("upload failed");
  }
  cpu.report(state, lanes);
  set_bytes(state, lanes);
}

struct FloorBody {
  const std::string* block;
  std::size_t sent = 0;
  std::size_t at = 0;
};

size_t memory_read(char* buffer, size_t size, size_t count, void* user) {
  auto& body = *static_cast<FloorBody*>(user);
  if (body.sent >= feed_bytes()) return 0;
  std::size_t n = std::min({size * count, std::size_t{4096}, body.block->size() - body.at});
  std::memcpy(buffer, body.block->data() + body.at, n);
  body.at = (body.at + n) % body.block->size();
  body.sent += n;
  return n;
}

void Upload_plain_libcurl_memory(benchmark::State& state) {
  World& w = world();
  PlainUpload upload(w);
  CpuMeter cpu(*w.sink);
  for (auto _ : state) {
    FloorBody body{&feed_block()};
    if (!upload.perform(&memory_read, &body)) state.SkipWithError("upload failed");
  }
  cpu.report(state, 1);
  set_bytes(state, 1);
}

void DesktopText(benchmark::State& state) {
  World& w = world();
  constexpr std::size_t lines = 100000;
  const std::string text = R"({"type":"desktop-text","id":"t-1","delta":"a few words of the answer"})" "\n";
  std::string block;
  for (int i = 0; i < 1000; ++i) block += text;
  auto sink = std::make_shared<CountingSink>();
  std::optional<tovi::framework::Channel> on_body = tovi::framework::Channel(1, sink);
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    std::thread writer([&, out = fds[1]] {
      for (std::size_t n = 0; n < lines; n += 1000) write_all(out, block);
      write_all(out, "\n");
      ::close(out);
    });
    bool ok = stream_job(w, fds[0], on_body);
    writer.join();
    if (!ok) state.SkipWithError("job failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
  if (sink->messages != state.iterations() * lines) state.SkipWithError("messages lost");
}

void LineLatency(benchmark::State& state) {
  World& w = world();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
  std::thread job([&, in = fds[0]] { stream_job(w, in, std::nullopt); });
  const std::size_t before = w.sink->received();
  std::size_t expected = before;
  for (auto _ : state) {
    write_all(fds[1], line_100);
    expected += line_100.size();
    w.sink->wait_for(expected);
  }
  write_all(fds[1], "\n");
  ::close(fds[1]);
  job.join();
}

}  // namespace

BENCHMARK(Upload_pump_async_client)->Arg(1)->Arg(max_lanes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(Upload_plain_libcurl_pipe)->Arg(1)->Arg(max_lanes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(Upload_plain_libcurl_memory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(DesktopText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(LineLatency)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
