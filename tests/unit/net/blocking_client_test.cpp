/*
 * Sends real HTTPS requests through BlockingClient to a local server process and checks both what
 * the caller gets back and what arrived on the wire. The fixture starts a new server for each
 * test; a test scripts its answers by path, builds a client from options() and sends what get()
 * makes. The options lead connections for the cloud host to the local port, so URLs keep the real
 * name and certificate checks stay on. A reply comes in two steps, send() up to the headers and
 * read_body() for the rest, each with its own time-out. The server's request log grows over a
 * test, so loops that count requests clear it first.
 */
#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "net/blocking_client.h"
#include "unit/net/https_standin.h"

using namespace std::chrono_literals;
using tovi::net::BlockingClient;
using tovi::net::ErrorKind;
using tovi::net::Request;
using tovi::url::Url;

namespace {

// Stands in the URLs, in the server certificate and in the connect_to entry; the three must agree
// or the TLS handshake fails on the name.
const std::string host(tovi::build::cloud_host);

class BlockingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl takes proxies from these variables, so one set on the developer's machine would lead
    // the requests away from the local server.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    // The certificate is made once per test program, so the names given on the first call are the
    // ones it keeps. A name missing here, such as wrong.tovi.example, fails the name check, and a
    // test below needs that.
    pki_ = tovi::test::test_pki({host, "other.tovi.example"});
    ASSERT_TRUE(pki_);
    server_ = tovi::test::HttpsStandin::start(*pki_);
    ASSERT_TRUE(server_);
  }

  // Five seconds is far above what a local reply takes, so a test that is not about time-outs does
  // not run into one. The first argument limits the wait for the headers, the second the reading
  // of the body.
  tovi::net::ClientOptions options(std::chrono::milliseconds reply = 5s, std::chrono::milliseconds body = 5s) const {
    return server_->client_options(host, reply, body);
  }

  // The parse result is used unchecked, so the URL must be valid. The method stays at the default
  // of Request, which reaches the server as GET.
  static Request get(const std::string& url) {
    Request request;
    request.url = *Url::parse(url);
    return request;
  }

  // Not owned: test_pki keeps the object until the program ends, so it outlives each fixture.
  const tovi::test::TestPki* pki_ = nullptr;
  std::unique_ptr<tovi::test::HttpsStandin> server_;
};

// Looks at the options alone and sends nothing. The last two checks make sure that neither the
// extra CA nor the rerouting the other tests rely on is set in the production client.
TEST_F(BlockingClientTest, ProductionClientWaitsTenSecondsForReplyAndAgainForBody) {
  auto client = tovi::net::cloud_http_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->options().reply_timeout, 10s);
  EXPECT_EQ(client->options().body_timeout, 10s);
  EXPECT_FALSE(client->options().ca_pem);
  EXPECT_TRUE(client->options().connect_to.empty());
}

TEST_F(BlockingClientTest, GetReturnsStatusHeadersAndBody) {
  // nlohmann::json turns a braced list of pairs that start with a string into an object, so this
  // reads as path, then the fields of its answer.
  server_->script({{"/a", {{"status", 200}, {"headers", {{"X-Thing", "one two"}}}, {"body", "héllo"}}}});
  auto client = BlockingClient::create(options());
  ASSERT_TRUE(client);
  auto response = client->send(get("https://" + host + "/a#frag"));
  ASSERT_TRUE(response) << response.error().render();
  EXPECT_EQ(response->status(), 200);
  // Sent as X-Thing and asked for as x-thing: the lookup ignores case. A header that is absent
  // gives an empty optional, not an empty string.
  EXPECT_EQ(response->header("x-thing"), "one two");
  EXPECT_FALSE(response->header("x-missing"));
  auto body = response->read_body();
  ASSERT_TRUE(body) << body.error().render();
  EXPECT_EQ(*body, "héllo");

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/a");  // the fragment stays on this side
}

// A reply body is read into memory: one larger than the cap fails the request instead
// of growing without bound, and the cap itself is accepted.
TEST_F(BlockingClientTest, BodyLongerThanTheCapFailsTheRead) {
  EXPECT_EQ(tovi::net::ClientOptions{}.max_body_bytes, 4u * 1024 * 1024);
  server_->script({{"/big", {{"status", 200}, {"body", std::string(5000, 'x')}}},
                   {"/edge", {{"status", 200}, {"body", std::string(4096, 'y')}}}});
  auto capped = options();
  capped.max_body_bytes = 4096;
  auto client = BlockingClient::create(capped);
  ASSERT_TRUE(client);
  auto big = client->send(get("https://" + host + "/big"));
  ASSERT_TRUE(big) << big.error().render();
  // The cap shows up here and not in send(), so the status and headers of an oversized reply can
  // still be read.
  auto body = big->read_body();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::body_too_large);
  EXPECT_EQ(body.error().render(), "reply too large: the body is longer than 4096 bytes");

  // Uses the same client again, so this also checks that a body cut off at the cap does not spoil
  // the next request.
  auto edge = client->send(get("https://" + host + "/edge"));
  ASSERT_TRUE(edge) << edge.error().render();
  auto whole = edge->read_body();
  ASSERT_TRUE(whole) << whole.error().render();
  EXPECT_EQ(whole->size(), 4096u);
}

TEST_F(BlockingClientTest, RedirectIsReturnedNotFollowed) {
  for (int status : {301, 302, 307}) {
    server_->clear_requests();
    server_->script({{"/from", {{"status", status}, {"headers", {{"Location", "/to"}}}, {"body", "moved"}}},
                     {"/to", {{"status", 200}, {"body", "followed"}}}});
    auto client = BlockingClient::create(options());
    auto response = client->send(get("https://" + host + "/from"));
    ASSERT_TRUE(response) << response.error().render();
    EXPECT_EQ(response->status(), status);
    EXPECT_EQ(response->header("location"), "/to");
    // A client that followed the redirect would log two requests, /from and /to, and report 200.
    EXPECT_EQ(server_->requests().size(), 1u) << status;
  }
}

TEST_F(BlockingClientTest, PostSendsMethodHeadersAndBody) {
  server_->script({{"/p", {{"status", 201}, {"body", "{}"}}}});
  auto client = BlockingClient::create(options());
  Request request = get("https://" + host + "/p");
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"Cookie", "a=b; c=d"}};
  request.body = R"({"x":1})";
  auto response = client->send(request);
  ASSERT_TRUE(response) << response.error().render();
  EXPECT_EQ(response->status(), 201);
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], R"({"x":1})");
  bool cookie_seen = false;
  // Host and other headers are in the list too, so it is searched; each entry is a name and value
  // pair. The cookie has to arrive as one header with its "; " intact.
  for (const auto& h : seen[0]["headers"]) cookie_seen |= h[0] == "Cookie" && h[1] == "a=b; c=d";
  EXPECT_TRUE(cookie_seen) << seen[0].dump();
}

// A POST sends its own headers and the framing, nothing of libcurl's making: no form
// Content-Type on an empty POST (offer polls, claims and results are empty), and no
// "Expect: 100-continue" before a large body.
TEST_F(BlockingClientTest, PostsSendTheirHeadersAndNothingElse) {
  server_->script({{"/p", {{"status", 204}}}});
  // One client serves all the cases, so a header or body left over from one request would show up
  // in the list of the next.
  auto client = BlockingClient::create(options());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // 1,572,864 bytes, which is past the 1 MiB above which libcurl adds "Expect: 100-continue"
  // unless told not to.
  const std::string large(1536 * 1024, 'x');
  struct Case {
    const char* what;
    std::vector<tovi::net::Header> headers;
    std::optional<std::string> body;
    // Compared as an ordered list, so an extra header, a missing one, a changed order or a
    // different letter case fails the test.
    Headers sent;
  };
  // An absent body and an empty one must look the same on the wire: both send Content-Length 0 and
  // no Content-Type.
  std::vector<Case> cases = {
      {"no body", {{"cookie", "a=b"}, {"x-tovi-job", "j"}}, std::nullopt,
       {{"Host", host}, {"Accept", "*/*"}, {"cookie", "a=b"}, {"x-tovi-job", "j"}, {"Content-Length", "0"}}},
      {"empty body", {{"cookie", "a=b"}}, "",
       {{"Host", host}, {"Accept", "*/*"}, {"cookie", "a=b"}, {"Content-Length", "0"}}},
      {"own content type", {{"Content-Type", "application/json"}}, "{}",
       {{"Host", host}, {"Accept", "*/*"}, {"Content-Type", "application/json"}, {"Content-Length", "2"}}},
      {"large body", {{"Content-Type", "text/plain"}}, large,
       {{"Host", host}, {"Accept", "*/*"}, {"Content-Type", "text/plain"},
        {"Content-Length", std::to_string(large.size())}}},
  };
  for (const auto& c : cases) {
    server_->clear_requests();
    Request request = get("https://" + host + "/p");
    request.method = "POST";
    request.headers = c.headers;
    request.body = c.body;
    auto response = client->send(request);
    ASSERT_TRUE(response) << c.what << ": " << response.error().render();
    EXPECT_EQ(response->status(), 204) << c.what;
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u) << c.what;
    Headers sent;
    for (const auto& h : seen[0]["headers"]) sent.emplace_back(h[0], h[1]);
    EXPECT_EQ(sent, c.sent) << c.what;
    // Compares lengths, so a failure prints two numbers and not the whole large body. An absent
    // body counts as 0.
    EXPECT_EQ(seen[0]["body"].get<std::string>().size(), c.body ? c.body->size() : 0u) << c.what;
  }
}

// Whether each request of a client came on a new connection, in the order they were sent.
static std::vector<bool> new_connections(const std::vector<nlohmann::json>& seen) {
  // Compares each entry with the one before it, so connections 1, 1, 1, 2, 2 give true, false,
  // false, true, false. The log entries must carry a "connection" field, as operator[] on a const
  // json does not allow a missing key.
  std::vector<bool> fresh;
  for (std::size_t i = 0; i < seen.size(); ++i)
    fresh.push_back(i == 0 || seen[i]["connection"] != seen[i - 1]["connection"]);
  return fresh;
}

// A keeping client sends its requests one after the other on one connection and opens a
// new one only when the peer closed it; a client that does not keep them opens one each.
TEST_F(BlockingClientTest, AKeepingClientSendsItsRequestsOnOneConnection) {
  server_->script({{"/k", {{"status", 200}, {"body", "kept"}}}, {"/c", {{"status", 204}, {"close", true}}}});
  struct Case {
    bool keep;
    std::vector<bool> fresh;
  };
  // With keeping on, the third request, /c, still uses the first connection; its answer closes it,
  // so the fourth has to open another and the fifth shares that one.
  for (const auto& c : std::vector<Case>{{true, {true, false, false, true, false}},
                                         {false, {true, true, true, true, true}}}) {
    server_->clear_requests();
    auto keeping = options();
    keeping.keep_connections = c.keep;
    auto client = BlockingClient::create(keeping);
    for (const char* path : {"/k", "/k", "/c", "/k", "/k"}) {
      auto response = client->send(get("https://" + host + path));
      ASSERT_TRUE(response) << path << ": " << response.error().render();
      // The body must be read to its end before the next send, because libcurl can use a
      // connection again only when the reply on it is complete.
      EXPECT_TRUE(response->read_body()) << path;
    }
    EXPECT_EQ(new_connections(server_->requests()), c.fresh) << "keep " << c.keep;
  }
}

// A kept connection that the peer closes after taking a request, before any byte of the
// reply, makes libcurl send the request once more on a new connection. A new connection
// is never tried twice.
TEST_F(BlockingClientTest, ARequestDroppedOnAKeptConnectionIsSentOnceMore) {
  for (bool keep : {true, false}) {
    server_->clear_requests();
    const std::string dropping = keep ? "/kept" : "/fresh";  // its answers counted afresh
    // An array gives the answers to one path in turn: the first request is dropped, the second
    // gets 200.
    server_->script({{"/k", {{"status", 204}}},
                     {dropping, nlohmann::json::array({{{"drop", true}}, {{"status", 200}, {"body", "second"}}})}});
    auto keeping = options();
    keeping.keep_connections = keep;
    auto client = BlockingClient::create(keeping);
    // Opens the connection that the keeping client then uses for the request that is dropped.
    ASSERT_TRUE(client->send(get("https://" + host + "/k")));
    auto response = client->send(get("https://" + host + dropping));
    auto seen = server_->requests();
    if (keep) {
      ASSERT_TRUE(response) << response.error().render();
      // value_or turns a failed read into a plain mismatch instead of reading a value that is not
      // there.
      EXPECT_EQ(response->read_body().value_or("failed"), "second");
      // The three are /k, the dropped request on the same connection, and its repeat on a new one.
      // The dropped request is logged as well, so the server did receive it twice.
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(new_connections(seen), (std::vector<bool>{true, false, true}));
    } else {
      // Here the dropped request had a new connection of its own, so the error reaches the caller
      // and the 200 is never asked for. The connect flag is false because the connection was
      // already up when it was dropped.
      ASSERT_FALSE(response);
      EXPECT_FALSE(response.error().connect) << response.error().render();
      EXPECT_EQ(seen.size(), 2u);
    }
  }
}

TEST_F(BlockingClientTest, RefusesBeforeSendingAnything) {
  auto client = BlockingClient::create(options());
  struct Case {
    const char* what;
    Request request;
    ErrorKind kind;
  };
  auto with_header = [&](std::string name, std::string value) {
    Request r = get("https://" + host + "/h");
    r.headers = {{std::move(name), std::move(value)}};
    return r;
  };
  // A CR or LF inside a header would end its line early and let the remainder pass as another
  // header. The NUL case gives the length 5 explicitly, since a string built from the bare literal
  // would stop at "a=b" and be valid.
  std::vector<Case> cases = {
      {"http scheme", get("http://" + host + "/plain"), ErrorKind::unsupported_scheme},
      {"CR in value", with_header("Cookie", "a=b\rX-Injected: 1"), ErrorKind::invalid_request},
      {"LF in value", with_header("Cookie", "a=b\nX-Injected: 1"), ErrorKind::invalid_request},
      {"NUL in value", with_header("Cookie", std::string("a=b\0c", 5)), ErrorKind::invalid_request},
      {"LF in name", with_header("X-A\nX-B", "1"), ErrorKind::invalid_request},
      {"colon in name", with_header("X-A: 1\r\nX-B", "1"), ErrorKind::invalid_request},
  };
  for (const auto& c : cases) {
    auto response = client->send(c.request);
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().kind, c.kind) << c.what;
  }
  // Checked after all the cases, so a single refused request that still reached the server would
  // fail the test.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(BlockingClientTest, ReplyTimeoutEndsTheWaitForHeaders) {
  server_->script({{"/slow", {{"status", 200}, {"body", "late"}, {"delay_headers", 3}}}});
  auto client = BlockingClient::create(options(300ms, 5s));
  auto started = std::chrono::steady_clock::now();
  auto response = client->send(get("https://" + host + "/slow?token=secret"));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::timeout);
  // The text is compared whole, which also shows that the query of the URL does not get into the
  // message.
  EXPECT_EQ(response.error().render(), "timed out: no reply within 300 ms");
  // The bound lies between the client's limit of 300 ms and the server's answer after 3 s, leaving
  // room for a slow machine.
  EXPECT_LT(waited, 2500ms);  // ended by the client, not by the server's answer
}

// A peer that takes the connection but never answers the TLS hello times the request out
// while connecting; one that is slow to reply after the request went out does not.
TEST_F(BlockingClientTest, ATimeOutSaysWhetherItCameWhileConnecting) {
  struct Case {
    const char* what;
    nlohmann::json script;
    bool connect;
  };
  // Both cases end with the kind timeout, so only the connect flag tells them apart. The 500 ms
  // reply time-out covers the connecting and the TLS handshake as well as the wait for headers.
  std::vector<Case> cases = {
      {"TLS never answered", {{"__connections", {"silent"}}}, true},
      {"reply late", {{"/t", {{"status", 200}, {"delay_headers", 3}}}}, false},
  };
  for (const auto& c : cases) {
    server_->script(c.script);
    auto client = BlockingClient::create(options(500ms, 5s));
    auto response = client->send(get("https://" + host + "/t"));
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().kind, ErrorKind::timeout) << c.what << ": " << response.error().render();
    EXPECT_EQ(response.error().connect, c.connect) << c.what;
  }
}

TEST_F(BlockingClientTest, BodyTimeoutIsSeparateFromTheReplyTimeout) {
  std::string body(64, 'x');
  server_->script({{"/drip", {{"status", 200}, {"body", body}, {"body_split", 10}, {"delay_body", 1}}}});
  // The headers come at once and the pause falls inside the body. It is shorter than the 2 s
  // allowed for the reply, so the failure can come only from the 300 ms allowed for the body.
  auto client = BlockingClient::create(options(2s, 300ms));
  auto response = client->send(get("https://" + host + "/drip"));
  ASSERT_TRUE(response) << response.error().render();
  EXPECT_EQ(response->status(), 200);
  auto read = response->read_body();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::timeout);
  EXPECT_EQ(read.error().render(), "timed out: body not read within 300 ms");
  EXPECT_FALSE(read.error().connect);

  // The same reply read within a longer body time-out arrives whole.
  auto patient = BlockingClient::create(options(2s, 10s));
  auto again = patient->send(get("https://" + host + "/drip"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_body().value_or("failed"), body);
}

TEST_F(BlockingClientTest, TransportFailuresNameTheirKindWithoutTheUrl) {
  // Carries a query so that the checks below can notice a message that repeats any of the URL.
  const std::string secret_url = "https://" + host + "/path?token=secret";
  struct Case {
    const char* what;
    tovi::net::ClientOptions options;
    std::string url;
    ErrorKind kind;
  };
  auto untrusted = options();
  // The server certificate is signed by the first test CA, so a client that trusts the other one
  // cannot verify it.
  untrusted.ca_pem = pki_->other_ca_pem;
  auto wrong_name = options();
  // Leads to the same running server, but its certificate does not list this name, so the
  // handshake fails on the name and not on the address.
  wrong_name.connect_to = {"wrong.tovi.example:443:127.0.0.1:" + std::to_string(server_->port())};
  auto refused = options();
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once.
  refused.connect_to = {host + ":443:127.0.0.1:1"};
  std::vector<Case> cases = {
      {"untrusted certificate", untrusted, secret_url, ErrorKind::tls},
      {"certificate for another name", wrong_name, "https://wrong.tovi.example/path?token=secret", ErrorKind::tls},
      {"connection refused", refused, secret_url, ErrorKind::connect},
  };
  for (const auto& c : cases) {
    auto client = BlockingClient::create(c.options);
    auto response = client->send(get(c.url));
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().kind, c.kind) << c.what << ": " << response.error().render();
    std::string rendered = response.error().render();
    EXPECT_EQ(rendered.find("token=secret"), std::string::npos) << rendered;
    EXPECT_EQ(rendered.find("https://"), std::string::npos) << rendered;
    EXPECT_FALSE(response.error().detail.empty()) << c.what;
    // The flag covers the TLS handshake too, not just the TCP connection: it is true in all three
    // cases.
    EXPECT_TRUE(response.error().connect) << c.what;
    std::cout << c.what << " -> " << rendered << "\n";
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(BlockingClientTest, EnvironmentProxyIsUsed) {
  server_->script({{"/p", {{"status", 200}, {"body", "direct"}}}});
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  auto client = BlockingClient::create(options());
  auto through_proxy = client->send(get("https://" + host + "/p"));
  ::setenv("no_proxy", host.c_str(), 1);
  // The same client sends both requests and the second one gets through, so the proxy variables
  // are looked up for each request and not once at creation.
  auto exempted = client->send(get("https://" + host + "/p"));
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");

  // Asserted after the variables are removed, because a failing ASSERT leaves the function at once
  // and would keep them set for the rest of the program.
  ASSERT_FALSE(through_proxy);
  EXPECT_EQ(through_proxy.error().kind, ErrorKind::connect) << through_proxy.error().render();
  ASSERT_TRUE(exempted) << exempted.error().render();
  EXPECT_EQ(exempted->status(), 200);
}

}  // namespace
