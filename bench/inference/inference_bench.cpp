// Streaming an inference job's output to the cloud: worker output lines read from a pipe
// by pump_worker_output, through the 64 KiB upload pipe and the async client, uploaded
// chunked over TLS on loopback to a sink server that only parses the chunk framing.
//
//   Upload/pump_async_client   MB/s of 100-byte lines, worker pipe to sink
//   Upload/plain_libcurl       the floor: the same bytes as one chunked libcurl POST
//                              (4096-byte reads from memory), same sink, same run
//   DesktopText                desktop text lines per second from the worker pipe to the
//                              page's channel (none uploaded)
//   LineLatency                one line written into the worker pipe until the sink has
//                              its bytes, with the upload running (mean per line)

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
#include <sys/socket.h>
#include <tovi/build_config.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_model/inference_output.h"
#include "framework/unique_fd.h"
#include "net/async_client.h"
#include "net/curl_handle.h"
#include "unit/net/https_standin.h"

using namespace asio::experimental::awaitable_operators;
namespace cm = tovi::cloud_model;

namespace {

const std::string host(tovi::build::cloud_host);
constexpr std::size_t upload_bytes = 16 * 1024 * 1024;
const std::string line_100 = std::string(99, 'x') + "\n";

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
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        SSL_write(ssl, reply, sizeof reply - 1);
      }
    }
  done:
    SSL_free(ssl);
    ::close(fd);
  }

  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  tovi::framework::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> received_{0};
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
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    tovi::net::AsyncClientOptions options;
    options.ca_pem = pki->ca_pem;
    options.connect_to = {connect_to()};
    client.emplace(std::move(*tovi::net::AsyncClient::create(options)));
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
  std::optional<tovi::net::AsyncClient> client;
};

World& world() {
  static World w;
  return w;
}

// One job's streaming: pump from the read end of `worker_pipe` while uploading.
bool stream_job(World& w, int worker_read_fd, const std::optional<tovi::framework::Channel>& on_body) {
  auto task = [&]() -> asio::awaitable<bool> {
    cm::WorkerOutput output(asio::posix::stream_descriptor(co_await asio::this_coro::executor, worker_read_fd));
    auto pipe = tovi::net::BytePipe::create();
    tovi::net::AsyncRequest request;
    request.http.method = "POST";
    request.http.url = *tovi::url::Url::parse(w.url());
    request.http.headers = {{"content-type", "application/x-ndjson"}};
    request.body_stream = pipe;
    std::optional<cm::DisplayTarget> display = cm::DisplayTarget{"a", "t", "r"};
    auto upload = w.client->send(std::move(request));
    auto pump = cm::pump_worker_output(output, *pipe, display, on_body);
    auto [reply, pumped] = co_await (std::move(upload) && std::move(pump));
    co_return reply && pumped;
  };
  return asio::co_spawn(w.io, task(), asio::use_future).get();
}

void write_all(int fd, const std::string& bytes) { (void)tovi::framework::write_all(fd, bytes); }

void Upload_pump_async_client(benchmark::State& state) {
  World& w = world();
  std::string block;
  while (block.size() < 65536) block += line_100;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    std::thread writer([&, out = fds[1]] {
      for (std::size_t sent = 0; sent < upload_bytes; sent += block.size()) write_all(out, block);
      write_all(out, "\n");
      ::close(out);
    });
    bool ok = stream_job(w, fds[0], std::nullopt);
    writer.join();
    if (!ok) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(upload_bytes));
}

struct FloorBody {
  const std::string* block;
  std::size_t sent = 0;
  std::size_t at = 0;
};

size_t floor_read(char* buffer, size_t size, size_t count, void* user) {
  auto& body = *static_cast<FloorBody*>(user);
  if (body.sent >= upload_bytes) return 0;
  std::size_t n = std::min({size * count, std::size_t{4096}, body.block->size() - body.at});
  std::memcpy(buffer, body.block->data() + body.at, n);
  body.at = (body.at + n) % body.block->size();
  body.sent += n;
  return n;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void Upload_plain_libcurl(benchmark::State& state) {
  World& w = world();
  std::string block;
  while (block.size() < 65536) block += line_100;
  tovi::net::EasyHandle easy(curl_easy_init());
  tovi::net::Slist headers, connect_to;
  tovi::net::slist_append(headers, "content-type: application/x-ndjson");
  tovi::net::slist_append(headers, "Expect:");
  tovi::net::slist_append(connect_to, w.connect_to().c_str());
  curl_blob blob{const_cast<char*>(w.pki->ca_pem.data()), w.pki->ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO_BLOB, &blob);
  std::string url = w.url();
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_READFUNCTION, &floor_read);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &discard);
  for (auto _ : state) {
    FloorBody body{&block};
    curl_easy_setopt(easy.get(), CURLOPT_READDATA, &body);
    if (curl_easy_perform(easy.get()) != CURLE_OK) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(upload_bytes));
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

BENCHMARK(Upload_pump_async_client)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(Upload_plain_libcurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(DesktopText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(LineLatency)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
