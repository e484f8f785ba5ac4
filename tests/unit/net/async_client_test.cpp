#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "net/async_client.h"
#include "net/byte_pipe.h"
#include "unit/net/https_standin.h"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tovi::net::AsyncClient;
using tovi::net::AsyncRequest;
using tovi::net::AsyncResult;
using tovi::net::BytePipe;
using tovi::url::Url;

namespace {

const std::string host(tovi::build::cloud_host);

// Blocks the calling thread until the coroutine ends: io.run() returns once its context has no
// work left, so the future is ready by then. An exception thrown in the task is rethrown by get().
// Each call has its own io_context, so a client used in two calls works on two contexts in turn.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class AsyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings from the developer's shell could send these requests to a proxy instead of
    // the local server.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    pki_ = tovi::test::test_pki({host, "other.tovi.example"});
    ASSERT_TRUE(pki_);
    server_ = tovi::test::HttpsStandin::start(*pki_, "raw_https_standin.py");
    ASSERT_TRUE(server_);
  }

  // Takes just the trust root and the connection redirect from the blocking client's options. The
  // two 5 s time-outs passed here are not carried over.
  tovi::net::AsyncClientOptions options() const {
    auto blocking = server_->client_options(host, 5s, 5s);
    tovi::net::AsyncClientOptions options;
    options.ca_pem = blocking.ca_pem;
    options.connect_to = blocking.connect_to;
    return options;
  }

  AsyncClient client(tovi::net::AsyncClientOptions o) const {
    auto made = AsyncClient::create(std::move(o));
    EXPECT_TRUE(made) << made.error().render();
    return std::move(*made);
  }
  AsyncClient client() const { return client(options()); }

  static AsyncRequest post(const std::string& path, std::vector<tovi::net::Header> headers = {}) {
    AsyncRequest request;
    request.http.method = "POST";
    request.http.url = *Url::parse("https://" + host + path);
    request.http.headers = std::move(headers);
    return request;
  }

  // The one request the server logged for `path`, waiting up to 10 s for it.
  nlohmann::json logged(const std::string& path) const {
    // Polls every 20 ms, since the record may not be there yet when the client has its result. The
    // first record with this path wins, so a path should be used once per test. On time-out the
    // test is marked failed and an empty object comes back.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& r : server_->requests()) {
        if (r["path"] == path) return r;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the server logged no request for " << path;
    return nlohmann::json::object();
  }

  static std::vector<std::string> header_names(const nlohmann::json& record) {
    std::vector<std::string> names;
    for (const auto& h : record["headers"]) names.push_back(h[0]);
    return names;
  }

  const tovi::test::TestPki* pki_ = nullptr;
  std::unique_ptr<tovi::test::HttpsStandin> server_;
};

TEST_F(AsyncClientTest, StreamedBodyLeavesInChunksAsItIsWrittenAndEndsWithTheTerminatingChunk) {
  server_->script({{"/r", {{"status", 200}, {"body", "taken"}}}});
  auto c = client();
  auto pipe = BytePipe::create();
  auto request = post("/r", {{"x-tovi-status", "200"}, {"content-type", "application/x-ndjson"}});
  request.body_stream = pipe;
  std::string big(300 * 1024, 'x');
  double closed_at = 0;

  // The coroutine reaches its captures through the lambda object, so the lambda must stay alive
  // until the coroutine ends. Being a named local that outlives run() ensures this.
  auto writer = [&]() -> asio::awaitable<void> {
    auto first = co_await pipe->write_all("{\"a\":1}\n");
    EXPECT_TRUE(first);
    // Long enough for the connection to be up and the first line to have left, even on a
    // busy machine.
    co_await sleep_for(2200ms);
    auto second = co_await pipe->write_all(big);
    EXPECT_TRUE(second);
    closed_at = now_seconds();
    pipe->close();
  };
  auto both = [&]() -> asio::awaitable<AsyncResult> {
    auto sent = c.send(std::move(request));
    // Nothing is sent until the awaitable is awaited here, when both sides start together. The
    // operator cancels the other side on an exception, but a failed send is an ordinary
    // AsyncResult value, so the writer still runs to its end. The writer returns void and drops
    // out of the combined result.
    co_return co_await (std::move(sent) && writer());
  };
  AsyncResult result = run(both());
  ASSERT_TRUE(result) << result.error().error.render();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "taken");
  EXPECT_FALSE(result->before_body_sent);

  auto record = logged("/r");
  EXPECT_EQ(record["framing"], "chunked");
  EXPECT_EQ(record["end"], "terminating-chunk");
  EXPECT_TRUE(record["complete"]);
  EXPECT_EQ(record["body"].get<std::string>(), "{\"a\":1}\n" + big);
  // The second element of a logged chunk is its size and the first its time. That time is compared
  // below with now_seconds(), which works only if the server reads the same monotonic clock. The
  // writer sleeps 2.2 s after its first line, so a margin of 1.0 s leaves about 1.2 s for
  // connecting.
  for (const auto& chunk : record["chunks"]) EXPECT_LE(chunk[1].get<int>(), 4096);
  // The first line left while the writer was still sleeping.
  EXPECT_LT(record["chunks"][0][0].get<double>(), closed_at - 1.0);
  auto names = header_names(record);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Expect"), 0);
  auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_LT(at("x-tovi-status"), at("content-type"));
}

TEST_F(AsyncClientTest, AbortedPipeCutsTheBodyOffWithoutItsTerminatingChunk) {
  server_->script({{"/r", {{"status", 200}}}});
  auto c = client();
  auto pipe = BytePipe::create();
  auto request = post("/r");
  request.body_stream = pipe;
  auto writer = [&]() -> asio::awaitable<void> {
    co_await pipe->write_all(std::string(10000, 'a') + "\n");
    // The bytes leave first (the abort drops what the pipe still holds): time for the
    // connection on a busy machine.
    co_await sleep_for(1500ms);
    pipe->abort();
  };
  auto both = [&]() -> asio::awaitable<AsyncResult> {
    auto sent = c.send(std::move(request));
    co_return co_await (std::move(sent) && writer());
  };
  AsyncResult result = run(both());
  ASSERT_FALSE(result);
  // An aborted pipe is reported as a failure of its own: not as a cancel, and without a status
  // because no reply arrived. On the server's side the 10001 bytes are there, but the body ends
  // with the connection closing.
  EXPECT_FALSE(result.error().cancelled);
  EXPECT_FALSE(result.error().status);
  auto record = logged("/r");
  EXPECT_EQ(record["framing"], "chunked");
  EXPECT_FALSE(record["complete"]);
  EXPECT_EQ(record["end"], "closed");
  EXPECT_EQ(record["body"].get<std::string>(), std::string(10000, 'a') + "\n");
}

TEST_F(AsyncClientTest, ReplyBeforeTheBodyIsSentCompletesAtOnce) {
  server_->script({{"/r", {{"status", 500}, {"answer", "before_body"}}}});
  auto c = client();
  auto pipe = BytePipe::create();
  auto request = post("/r");
  request.body_stream = pipe;
  auto task = [&]() -> asio::awaitable<AsyncResult> {
    co_await pipe->write_all("first\n");
    auto sent = c.send(std::move(request));
    auto waited = sleep_for(10s);
    // The pipe is never closed, so the body cannot finish and only the early reply can complete
    // the request. Index 0 means send() won. If the 10 s sleep wins, an error is returned, so that
    // a hang becomes a failed assertion.
    auto raced = co_await (std::move(sent) || std::move(waited));
    if (raced.index() != 0) co_return tl::unexpected(tovi::net::AsyncError{});
    co_return std::get<0>(std::move(raced));
  };
  AsyncResult result = run(task());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 500);
  EXPECT_TRUE(result->before_body_sent);
  // The request is over: its reader is gone, so writing fails instead of waiting.
  auto write = [&]() -> asio::awaitable<bool> { co_return bool(co_await pipe->write_all("more\n")); };
  EXPECT_FALSE(run(write()));
  EXPECT_FALSE(logged("/r")["complete"]);
}

TEST_F(AsyncClientTest, EmptyPostSendsNoContentTypeAndNoExpectAndKeepsHeaderOrder) {
  server_->script({{"/r", {{"status", 204}}}});
  auto c = client();
  auto result = run(c.send(post("/r", {{"cookie", "a=b"}, {"x-tovi-ticket", "t1"}, {"x-tovi-status", "428"}})));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 204);
  auto record = logged("/r");
  EXPECT_EQ(record["method"], "POST");
  EXPECT_EQ(record["framing"], "length");
  EXPECT_EQ(record["body"], "");
  auto names = header_names(record);
  for (const char* absent : {"Content-Type", "Expect", "Transfer-Encoding"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
  }
  std::vector<std::string> ours;
  // Keeps the headers this test supplied, in the order they arrived, so headers added by the
  // client do not affect the comparison.
  for (const auto& n : names) {
    if (n == "cookie" || n.starts_with("x-tovi-")) ours.push_back(n);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"cookie", "x-tovi-ticket", "x-tovi-status"}));
}

TEST_F(AsyncClientTest, CancellingTheAwaitingOperationEndsTheRequest) {
  server_->script({{"/r", {{"status", 204}, {"answer", "never"}}}});
  auto c = client();
  auto task = [&]() -> asio::awaitable<std::size_t> {
    auto sent = c.send(post("/r"));
    auto waited = sleep_for(500ms);
    auto raced = co_await (std::move(sent) || std::move(waited));
    co_return raced.index();
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(task()), 1u);
  // The operator waits for the cancelled side to finish as well before it returns. The bound
  // therefore shows that send() really stopped soon after the 500 ms timer, although the server
  // never answers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The client goes on serving requests after a cancel.
  server_->script({{"/s", {{"status", 200}}}});
  auto after = run(c.send(post("/s")));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(AsyncClientTest, FailuresTellTimeOutsFromConnectFailures) {
  server_->script({{"/r", {{"status", 204}, {"answer", "never"}}}});
  auto c = client();
  auto timed = post("/r");
  timed.timeout = 1500ms;  // the connection is up well before, even on a busy machine
  auto result = run(c.send(std::move(timed)));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().timeout);
  EXPECT_FALSE(result.error().connect);
  EXPECT_FALSE(result.error().status);

  auto closed_port = options();
  // Redirects the host's port 443 to local port 1, where nothing is expected to listen, so the
  // connection is refused.
  closed_port.connect_to = {host + ":443:127.0.0.1:1"};
  // The temporary client lives until the end of this full expression, which is after run() has
  // returned. Storing the awaitable and running it in a later statement would leave it without its
  // client.
  auto refused = run(client(closed_port).send(post("/r")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().connect);
  EXPECT_FALSE(refused.error().timeout);

  auto untrusted = options();
  untrusted.ca_pem = pki_->other_ca_pem;
  auto tls = run(client(untrusted).send(post("/r")));
  ASSERT_FALSE(tls);
  // A certificate that fails verification counts as a connect failure too; the error kind is what
  // tells it from a refused port.
  EXPECT_TRUE(tls.error().connect);
  EXPECT_EQ(tls.error().error.kind, tovi::net::ErrorKind::tls);
}

TEST_F(AsyncClientTest, TooLargeReplyBodyFailsWithItsStatus) {
  server_->script({{"/r", {{"status", 200}, {"body", std::string(2000, 'b')}}}});
  auto o = options();
  // The 2000-byte body is twice this cap. The status had already arrived, so the error still
  // carries 200.
  o.max_reply_body = 1000;
  auto result = run(client(o).send(post("/r")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 200);
}

TEST_F(AsyncClientTest, ExtraRootIsTrustedBesidesTheOthersAndMustBeACertificate) {
  server_->script({{"/r", {{"status", 204}}}});
  auto o = options();
  // The main root is one that did not sign the server's certificate, so the request can succeed
  // only through the extra root.
  o.ca_pem = pki_->other_ca_pem;
  o.extra_root_pem = pki_->ca_pem;
  auto result = run(client(o).send(post("/r")));
  ASSERT_TRUE(result) << result.error().error.render();
  EXPECT_EQ(result->status, 204);

  // Three ways to be wrong: plain text, a real certificate cut in half, and proper BEGIN and END
  // lines around content that is no certificate. Each must fail in create(), before a request
  // exists.
  for (std::string bad : {std::string("not a certificate"), pki_->ca_pem.substr(0, pki_->ca_pem.size() / 2),
                          std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    auto refused = options();
    refused.extra_root_pem = bad;
    EXPECT_FALSE(AsyncClient::create(refused)) << bad;
  }
  EXPECT_TRUE(tovi::net::is_pem_certificate(pki_->ca_pem + pki_->other_ca_pem));
}

TEST_F(AsyncClientTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  auto result = run(client().send(post("/r", {{"cookie", "a=b\r\nx-evil: 1"}})));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.kind, tovi::net::ErrorKind::invalid_request);
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
