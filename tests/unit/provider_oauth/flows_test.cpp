// The provider slot and the flows against real peers: the scripted HTTPS server stands in
// for the providers' endpoints (reached under their built-in names through connect-to
// entries), and the Google callback arrives through real sockets, as a browser sends it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "provider_oauth/google.h"
#include "provider_oauth/sign_in.h"
#include "provider_oauth/xai.h"
#include "support/nested_json.h"
#include "unit/net/https_standin.h"
#include "url/url.h"

namespace {

using namespace std::chrono_literals;
using namespace tovi::provider_oauth;
using nlohmann::json;

// The parse result is used unchecked, so the text must be a valid URL.
std::string host_of(const std::string& text) { return tovi::url::Url::parse(text)->host(); }

// Gives each test its own scripted server and a copy of the built-in endpoints whose client is
// redirected to it. Tests build their ProviderSlot from endpoints_ after SetUp, so the slot gets
// the test CA and the redirections.
class FlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values from the developer's shell would change client ids, add a secret or bring in a proxy,
    // so they are cleared before the endpoints are read. The two Google variables that a start
    // needs are then set to known values.
    for (const char* name : {"QUENLIX_XAI_MODEL_OAUTH_CLIENT_ID", "QUENLIX_GOOGLE_MODEL_OAUTH_CLIENT_SECRET",
                             "QUENLIX_UNBIASED_PLATFORM_URL", "QUENLIX_UNBIASED_OAUTH_CLIENT_ID", "https_proxy",
                             "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    ::setenv("QUENLIX_GOOGLE_MODEL_OAUTH_CLIENT_ID", "desktop-client.apps.example", 1);
    ::setenv("QUENLIX_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT", "quota-proj", 1);
    endpoints_ = built_in_endpoints();
    // The certificate has to name these hosts, because the client still connects under the
    // built-in names. The PKI is made once per process, so the list must be the same in each test;
    // it comes from the built-in endpoints for that reason.
    const std::vector<std::string> hosts = {host_of(endpoints_.xai_auth_origin), host_of(endpoints_.google_token_endpoint),
                                            host_of(endpoints_.unbiased_platform_origin)};
    pki_ = tovi::test::test_pki(hosts);
    ASSERT_TRUE(pki_);
    server_ = tovi::test::HttpsStandin::start(*pki_);
    ASSERT_TRUE(server_);
    endpoints_.client.ca_pem = pki_->ca_pem;
    for (const auto& host : hosts) {
      endpoints_.client.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(server_->port()));
    }
  }

  // The body is dumped to text here, so the script holds a JSON string rather than a nested
  // object. Answers that must not be JSON are written out by hand in the tests instead.
  static json answer(int status, const json& body) {
    return {{"status", status}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body.dump()}};
  }

  ProviderEndpoints endpoints_;
  // Not owned: the PKI belongs to the process and outlives the fixture, which matters because
  // server_ keeps a reference to it.
  const tovi::test::TestPki* pki_ = nullptr;
  std::unique_ptr<tovi::test::HttpsStandin> server_;
};

// --- the slot --------------------------------------------------------------------------

TEST_F(FlowsTest, ABeginReplacesAndCancelsTheAttemptBeforeItEvenWhenItsStartFails) {
  // No finish is running here; the attempt is only parked in the slot with its listener open.
  ProviderSlot slot(endpoints_);
  auto first = slot.begin("google");
  ASSERT_TRUE(first) << first.error().message;
  // The name is unsupported, so this begin fails, yet it has already pushed the first attempt out.
  // That is why the finish on the next line no longer finds its id.
  EXPECT_EQ(slot.begin("gemini").error().message, "That provider does not support this sign-in flow.");
  EXPECT_EQ(slot.finish(first->attempt_id).error().message, "That sign-in is no longer active.");
  slot.cancel(first->attempt_id);  // not in the slot: nothing happens
  EXPECT_EQ(slot.finish("unknown").error().message, "That sign-in is no longer active.");
}

// A connection to the loopback listener, as the browser makes it: what it sends, and every
// byte of the reply until the program closes the connection.
std::string browse(std::uint16_t port, const std::string& request, std::chrono::milliseconds pause = 0ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The word stands for any failed connect. Tests compare against it to show that the listener is
  // gone, so it must not equal a reply the program could send.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "refused";
  }
  if (pause > 0ms) std::this_thread::sleep_for(pause);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[512];
  // Reading stops at the peer's close or at an error, so this call blocks for as long as the
  // program keeps the connection open. A test must therefore have a finish running, or a closed
  // listener, before it browses.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

struct GoogleStart {
  std::string attempt_id;
  std::uint16_t port = 0;
  // Sorted by name, with the last of repeated keys kept. The order of the pairs is lost here,
  // which is why url is kept beside it.
  std::map<std::string, std::string> query;
  std::string url;
};

// Begins a sign-in and recovers from its URL what a browser would need: the listener's port and
// the state.
GoogleStart start_google(ProviderSlot& slot) {
  auto start = slot.begin("google");
  EXPECT_TRUE(start) << start.error().message;
  // ASSERT macros cannot be used in a function that returns a value, so a failed start is recorded
  // above and an empty result with port 0 goes back.
  if (!start) return {};
  EXPECT_FALSE(start->user_code);
  GoogleStart out{start->attempt_id, 0, {}, start->url};
  auto url = tovi::url::Url::parse(start->url);
  for (auto& [k, v] : tovi::url::form_urldecode(url->query().value_or(""))) out.query[k] = v;
  out.port = static_cast<std::uint16_t>(std::stoi(out.query["redirect_uri"].substr(std::string("http://127.0.0.1:").size())));
  return out;
}

// The target goes in as it is, so callers percent-encode it themselves.
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

TEST_F(FlowsTest, GoogleAuthorizationUrlCarriesItsPairsInOrder) {
  ProviderSlot slot(endpoints_);
  GoogleStart g = start_google(slot);
  const std::string redirect = "http://127.0.0.1:" + std::to_string(g.port) + "/oauth/callback";
  // State and challenge are random per attempt and are copied from the URL under test; this
  // comparison fixes the order and encoding of the pairs, and the sizes below check those two
  // values.
  EXPECT_EQ(g.url, "https://accounts.google.com/o/oauth2/v2/auth?client_id=desktop-client.apps.example"
                   "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(g.port) + "%2Foauth%2Fcallback"
                   "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-platform+https%3A%2F%2F"
                   "www.googleapis.com%2Fauth%2Fgenerative-language.retriever&access_type=offline&prompt=consent&state=" +
                   g.query["state"] + "&code_challenge=" + g.query["code_challenge"] + "&code_challenge_method=S256");
  // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 per
  // character, rounded up.
  EXPECT_EQ(g.query["state"].size(), 43u);
  EXPECT_EQ(g.query["code_challenge"].size(), 43u);
  slot.cancel(g.attempt_id);
  EXPECT_EQ(browse(g.port, get("/")), "refused");  // the listener closed with the attempt
}

TEST_F(FlowsTest, GoogleStartNeedsTheClientIdThenTheQuotaProject) {
  // The slot exists before the variables change, so the messages below show that they are read at
  // begin and not when the slot is built.
  ProviderSlot slot(endpoints_);
  ::unsetenv("QUENLIX_GOOGLE_MODEL_OAUTH_CLIENT_ID");
  EXPECT_EQ(slot.begin("google").error().message,
            "Google sign-in needs this vuvavoz build's registered desktop OAuth client. Use an API key until it is "
            "configured.");
  ::setenv("QUENLIX_GOOGLE_MODEL_OAUTH_CLIENT_ID", "id", 1);
  ::setenv("QUENLIX_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT", "  ", 1);
  // The client id is present now, so the start gets as far as the quota project, where two spaces
  // count as not set.
  EXPECT_EQ(slot.begin("google").error().message, "Google sign-in needs a Google Cloud quota project with the Gemini API enabled.");
}

TEST_F(FlowsTest, GoogleCallbacksThatKeepTheSignInWaitingThenOneThatEndsIt) {
  struct Case {
    std::string name;
    std::string request;               // "{state}" is replaced by the attempt's state
    std::string reply;                 // what the browser gets
    std::string outcome;               // empty: the finish keeps waiting
  };
  const std::string invalid(invalid_callback_reply), not_approved(not_approved_reply);
  // An error parameter gets the not-approved page even when its value is empty. A missing or empty
  // code ends the sign-in with no reply at all: the connection just closes.
  const std::vector<Case> ending = {
      {"denied", get("/oauth/callback?state={state}&error=access_denied"), not_approved,
       "Google sign-in was not approved: access_denied"},
      {"empty error", get("/oauth/callback?state={state}&error="), not_approved, "Google sign-in was not approved: "},
      {"empty code", get("/oauth/callback?state={state}&code="), "", "Google did not return an authorization code."},
      {"no code", get("/oauth/callback?state={state}"), "", "Google did not return an authorization code."},
  };
  for (const auto& c : ending) {
    SCOPED_TRACE(c.name);
    ProviderSlot slot(endpoints_);
    GoogleStart g = start_google(slot);
    // The finish blocks until a callback ends it, so it needs its own thread while this one plays
    // the browser. The async policy matters: a deferred call would not start before get, and
    // browse would hang.
    auto finish = std::async(std::launch::async, [&] { return slot.finish(g.attempt_id); });

    // Requests that do not carry this sign-in's callback are answered and the wait goes on.
    for (std::string waiting : {get("/favicon.ico"), get("/oauth/callback"), get("/oauth/callback?state=wrong&code=c"),
                                get("/oauth/callback?code=c"), get("/oauth/callback?state=" + g.query["state"] + "x"),
                                get("/oauth/callback/?state=" + g.query["state"] + "&code=c"), std::string("\r\n"),
                                get(":a")}) {
      // Among these are a wrong state, no state, the right state with one extra character, and the
      // right state and code on a path with a trailing slash. Both path and state must match
      // exactly before a callback counts.
      EXPECT_EQ(browse(g.port, waiting), invalid) << waiting;
    }
    // A timeout is the wanted result: after all those requests the finish must still be waiting.
    EXPECT_EQ(finish.wait_for(200ms), std::future_status::timeout);

    std::string request = c.request;
    // The placeholder is 7 characters long. The state is known only after the start, so the table
    // cannot hold it.
    if (auto at = request.find("{state}"); at != std::string::npos) request.replace(at, 7, g.query["state"]);
    EXPECT_EQ(browse(g.port, request), c.reply);
    ASSERT_EQ(finish.wait_for(5s), std::future_status::ready);
    auto result = finish.get();
    // The text for a success only has to differ from the expected messages, so an unwanted success
    // shows up as a mismatch.
    EXPECT_EQ(result ? "a record" : result.error().message, c.outcome);
    EXPECT_EQ(browse(g.port, get("/")), "refused");  // the listener closed with the finish
  }
  // The server is shared by the four cases, so this one check covers them together.
  EXPECT_TRUE(server_->requests().empty());  // no token exchange for any of them
}

// A connection that brings no complete request line, as any local program may open one:
// `bytes` sent and the connection closed (with `reset`, reset instead), without waiting.
void stray(std::uint16_t port, const std::string& bytes, bool reset = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}};
  // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (reset) {
    // Lingering switched on with a time of zero makes close discard unsent data and send a reset
    // instead of the normal end of stream.
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(fd);
}

TEST_F(FlowsTest, GoogleStrayConnectionsAreDroppedAndTheRedirectStillSignsIn) {
  server_->script({{"/token", answer(200, {{"access_token", "ya29.at"}, {"refresh_token", "1//rt"},
                                           {"expires_in", 3599}})}});
  ProviderSlot slot(endpoints_);
  GoogleStart g = start_google(slot);
  // Waiting in the backlog before the finish: closed at once, reset, closed halfway
  // through the request line, and a line longer than the request buffer.
  stray(g.port, "");
  // No finish is accepting yet, but the kernel completes connections for a listening socket by
  // itself, so these calls return at once and leave their connections queued.
  stray(g.port, "GET /oauth/callback", /*reset=*/true);
  stray(g.port, "GET /oauth/callback?state=" + g.query["state"]);
  stray(g.port, "GET /" + std::string(9000, 'a'));
  // The finish has to work through the queued connections first. None of them may end the sign-in,
  // not even the one carrying the right state, because its request line was never completed.
  auto finish = std::async(std::launch::async, [&] { return slot.finish(g.attempt_id); });

  // During the finish: closed at once, then silent past the read deadline (the program
  // closes that one itself, which ends the wait here).
  stray(g.port, "");
  auto silent_since = std::chrono::steady_clock::now();
  // An empty request sends nothing, so the wait ends only when the program gives up on the
  // connection and closes it without a reply.
  EXPECT_EQ(browse(g.port, ""), "");
  // Shows that a silent connection gets close to two seconds before it is dropped, instead of
  // being closed at once.
  EXPECT_GE(std::chrono::steady_clock::now() - silent_since, 1900ms);

  EXPECT_EQ(browse(g.port, get("/oauth/callback?state=" + g.query["state"] + "&code=4%2F0Ab")),
            std::string(code_received_reply));
  ASSERT_EQ(finish.wait_for(10s), std::future_status::ready);
  auto result = finish.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(std::get<OAuthOutcome>(*result).record.access_token, "ya29.at");
  ASSERT_EQ(server_->requests().size(), 1u);
  // Index 1 is the code pair, after client_id. The callback carried 4%2F0Ab; it must be decoded
  // once and encoded again for the form, so decoding here gives 4/0Ab. A code passed on still
  // encoded would come out as 4%2F0Ab.
  EXPECT_EQ(tovi::url::form_urldecode(server_->requests()[0]["body"].get<std::string>())[1].second, "4/0Ab");
}

TEST_F(FlowsTest, GoogleCodeIsExchangedWithTheVerifierAndTheSecretLast) {
  ::setenv("QUENLIX_GOOGLE_MODEL_OAUTH_CLIENT_SECRET", " s3cret ", 1);
  // The reply has no scope on purpose, so that the record's scope below must come from somewhere
  // else.
  server_->script({{"/token", answer(200, {{"access_token", "ya29.at"}, {"refresh_token", "1//rt"},
                                           {"expires_in", 3599}, {"token_type", "Bearer"}})}});
  ProviderSlot slot(endpoints_);
  GoogleStart g = start_google(slot);
  auto finish = std::async(std::launch::async, [&] { return slot.finish(g.attempt_id); });
  // The last state pair counts.
  EXPECT_EQ(browse(g.port, get("/oauth/callback?state=old&code=4%2F0Ab&state=" + g.query["state"] + "&scope=x")),
            std::string(code_received_reply));
  ASSERT_EQ(finish.wait_for(10s), std::future_status::ready);
  auto result = finish.get();
  ASSERT_TRUE(result) << result.error().message;
  const auto& oauth = std::get<OAuthOutcome>(*result);
  EXPECT_EQ(oauth.provider, "google");
  EXPECT_EQ(oauth.record.client_id, "desktop-client.apps.example");
  // The variable was set with a space on each side; the record holds it trimmed, and so does the
  // token request below.
  EXPECT_EQ(oauth.record.client_secret, "s3cret");
  EXPECT_EQ(oauth.record.quota_project, "quota-proj");
  EXPECT_EQ(oauth.record.access_token, "ya29.at");
  // The requested scope is recorded, not the x that the callback carried.
  EXPECT_EQ(oauth.record.scope, std::string(google_scope));

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/token");
  std::string body = requests[0]["body"];
  auto pairs = tovi::url::form_urldecode(body);
  // The pairs are checked by index, so their order is part of the expectation, with the secret
  // last. The count must be asserted first, since the indexing below relies on it.
  ASSERT_EQ(pairs.size(), 6u) << body;
  EXPECT_EQ(pairs[0], std::make_pair(std::string("client_id"), std::string("desktop-client.apps.example")));
  EXPECT_EQ(pairs[1], std::make_pair(std::string("code"), std::string("4/0Ab")));
  EXPECT_EQ(pairs[2].first, "code_verifier");
  // The verifier never appears in the authorization URL. Hashing the one sent here must give the
  // challenge sent there, which ties the two requests to the same attempt.
  EXPECT_EQ(code_challenge(pairs[2].second), g.query["code_challenge"]);
  // The token request must repeat the redirect address of the authorization request, port
  // included.
  EXPECT_EQ(pairs[3], std::make_pair(std::string("redirect_uri"), g.query["redirect_uri"]));
  EXPECT_EQ(pairs[4], std::make_pair(std::string("grant_type"), std::string("authorization_code")));
  EXPECT_EQ(pairs[5], std::make_pair(std::string("client_secret"), std::string("s3cret")));
  bool user_agent = false;
  // Each recorded header is a name and value pair, and both are compared with exact case.
  for (const auto& h : requests[0]["headers"]) user_agent |= h[0] == "User-Agent" && h[1] == "Quenlix/desktop-provider-oauth";
  EXPECT_TRUE(user_agent);
  EXPECT_EQ(browse(g.port, get("/")), "refused");
}

TEST_F(FlowsTest, GoogleTokenRepliesWithoutRefreshTokenOrExpiryFail) {
  // The first two replies are successes that lack a field, and each message names what is missing.
  // The 400 shows that error_description is preferred over error, and the 502 that a body which is
  // not JSON gets a message without the status.
  const std::vector<std::pair<json, std::string>> cases = {
      {answer(200, {{"access_token", "a"}, {"expires_in", 5}}),
       "The provider omitted refresh_token from its sign-in response."},
      {answer(200, {{"access_token", "a"}, {"refresh_token", "r"}}), "The provider did not return a token expiry."},
      {answer(400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}}),
       "Provider sign-in failed (400): Bad Request"},
      {{{"status", 502}, {"body", "<html>bad gateway</html>"}}, "The provider returned an unreadable sign-in response."},
  };
  for (const auto& [reply, expected] : cases) {
    server_->script({{"/token", reply}});
    ProviderSlot slot(endpoints_);
    GoogleStart g = start_google(slot);
    auto finish = std::async(std::launch::async, [&] { return slot.finish(g.attempt_id); });
    // The browser gets the success page in each of these cases: it reports only that the code
    // arrived, not how the exchange ends.
    EXPECT_EQ(browse(g.port, get("/oauth/callback?state=" + g.query["state"] + "&code=c")),
              std::string(code_received_reply));
    ASSERT_EQ(finish.wait_for(10s), std::future_status::ready);
    // A future gives its result once, so the message is taken straight from this single get.
    EXPECT_EQ(finish.get().error().message, expected);
  }
}

TEST_F(FlowsTest, CancelEndsAWaitingFinishAtOnceAndASecondFinishIsRefused) {
  ProviderSlot slot(endpoints_);
  GoogleStart g = start_google(slot);
  auto finish = std::async(std::launch::async, [&] { return slot.finish(g.attempt_id); });
  // An answered connection shows the first finish is waiting; a second one started before it
  // had taken the attempt would wait itself.
  ASSERT_EQ(browse(g.port, get("/favicon.ico")), std::string(invalid_callback_reply));
  // This call runs on the test's own thread, so it has to return at once; if it waited for a
  // callback the test would hang here.
  EXPECT_EQ(slot.finish(g.attempt_id).error().message, "That sign-in is already being completed.");
  EXPECT_EQ(finish.wait_for(0ms), std::future_status::timeout);  // the first is not disturbed

  // The clock starts before the cancel, so the measured time includes the cancel call itself as
  // well as the waking of the finish.
  auto canceled_at = std::chrono::steady_clock::now();
  slot.cancel(g.attempt_id);
  ASSERT_EQ(finish.wait_for(1s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - canceled_at;
  EXPECT_EQ(finish.get().error().message, "Sign-in was canceled.");
  // The bound is tight enough to show that the cancel wakes the wait, rather than being noticed at
  // the end of some longer time-out.
  EXPECT_LT(took, 150ms);
  EXPECT_EQ(browse(g.port, get("/")), "refused");
}

TEST(WaitOrCancel, ZeroReturnsAtOnceAndACanceledAttemptFails) {
  // Built directly, with no slot or listener, as the wait needs only the attempt's cancel state.
  ProviderAttempt attempt("id");
  EXPECT_TRUE(wait_or_cancel(attempt, 0ms));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_or_cancel(attempt, 250ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  attempt.cancel();
  // Even an interval of zero looks at the cancel state, so a canceled attempt does not slip
  // through when there is nothing to wait for.
  EXPECT_EQ(wait_or_cancel(attempt, 0ms).error().message, "Sign-in was canceled.");
  // An interval near 2^64 seconds is bounded instead of overflowing the clock.
  EXPECT_EQ(wait_or_cancel(attempt, provider_seconds(UINT64_MAX)).error().message, "Sign-in was canceled.");
}

// --- xAI -------------------------------------------------------------------------------

TEST_F(FlowsTest, XaiDeviceSignInFromStartToRecord) {
  // The server answers by path: the first entry serves begin, the second the poll made by finish.
  // The token reply leaves out expires_in, which the expiry check below depends on.
  server_->script({
      {"/oauth2/device/code", answer(200, {{"device_code", "dev-123"}, {"user_code", "WXYZ-1234"},
                                           {"verification_uri", "https://accounts.xai.example/device"},
                                           {"verification_uri_complete", "https://accounts.xai.example/device?code=WXYZ"},
                                           {"interval", 0}, {"expires_in", 5000}})},
      {"/oauth2/token", answer(200, {{"access_token", "xat"}, {"refresh_token", "xrt"}})},
  });
  ProviderSlot slot(endpoints_);
  auto start = slot.begin("xai");
  ASSERT_TRUE(start) << start.error().message;
  // Both addresses were offered; the complete one, which already contains the code, is preferred.
  EXPECT_EQ(start->url, "https://accounts.xai.example/device?code=WXYZ");
  EXPECT_EQ(start->user_code, "WXYZ-1234");
  auto started = std::chrono::steady_clock::now();
  // No browser has to call back in a device sign-in, so the finish can run on this thread.
  auto finish = slot.finish(start->attempt_id);
  ASSERT_TRUE(finish) << finish.error().message;
  // The limit is slightly under a second to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 950ms);  // interval 0 polls after 1 s
  const auto& record = std::get<OAuthOutcome>(*finish).record;
  EXPECT_EQ(record.client_id, built_in_endpoints().xai_client_id);
  EXPECT_EQ(record.scope, std::string(xai_scope));
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  // With no expires_in in the token reply, one hour is assumed: 3,600,000 ms from now, give or
  // take 5 s for the time the test takes. The 5000 s in the device reply is the lifetime of the
  // code and would miss this range.
  EXPECT_NEAR(static_cast<double>(record.expires_at), static_cast<double>(now_ms + 3'600'000), 5000.0);

  auto requests = server_->requests();
  // One device authorization and one poll: the first poll already brought the tokens, so there
  // must not be another.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"], "client_id=" + built_in_endpoints().xai_client_id +
                                     "&scope=openid+profile+email+offline_access+grok-cli%3Aaccess+api%3Aaccess"
                                     "&referrer=quenlix");
  EXPECT_EQ(requests[1]["body"], "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=" +
                                     built_in_endpoints().xai_client_id + "&device_code=dev-123");
  // A completed attempt leaves the slot, so its id cannot be used twice.
  EXPECT_EQ(slot.finish(start->attempt_id).error().message, "That sign-in is no longer active.");
}

TEST_F(FlowsTest, XaiLifetimeZeroExpiresAtTheFirstPass) {
  server_->script({{"/oauth2/device/code",
                    answer(200, {{"device_code", "d"}, {"user_code", "u"}, {"expires_in", 0}, {"interval", 30},
                                 {"verification_uri", "https://accounts.xai.example/device"}})}});
  ::setenv("QUENLIX_XAI_MODEL_OAUTH_CLIENT_ID", "  env-client  ", 1);
  ProviderSlot slot(endpoints_);
  auto start = slot.begin("xai");
  ASSERT_TRUE(start) << start.error().message;
  // The start still succeeds with a lifetime of zero; the expiry is reported by the finish.
  EXPECT_EQ(slot.finish(start->attempt_id).error().message, "xAI sign-in expired. Try signing in again.");
  // The prefix is 10 + 10 + 1 = 21 characters. Ending it with the ampersand proves that the spaces
  // around the variable's value were trimmed, since an encoded space would stand before it.
  EXPECT_EQ(server_->requests().at(0)["body"].get<std::string>().substr(0, 21), "client_id=env-client&");
  EXPECT_EQ(server_->requests().size(), 1u);  // no poll
}

TEST_F(FlowsTest, XaiRefusedOrIncompleteDeviceAuthorization) {
  // These failures come from begin itself, as the device authorization is requested there. The
  // first reply has no error_description, so the error code stands in for it. The address on
  // another host is refused although the reply is otherwise complete.
  const std::vector<std::pair<json, std::string>> cases = {
      {answer(400, {{"error", "invalid_client"}}), "Provider sign-in failed (400): invalid_client"},
      {answer(200, {{"device_code", "d"}, {"verification_uri", "https://accounts.xai.example/d"}}),
       "The provider omitted user_code from its sign-in response."},
      {answer(200, {{"user_code", "u"}, {"verification_uri", "https://accounts.xai.example/d"}}),
       "The provider omitted device_code from its sign-in response."},
      {answer(200, {{"user_code", "u"}, {"device_code", "d"}, {"verification_uri", "https://elsewhere.example/d"}}),
       "xAI returned an unsupported sign-in URL."},
      {answer(200, {{"user_code", "u"},
                    {"device_code", "d"},
                    {"verification_uri", "https://accounts.xai.example/d"},
                    {"x", json::parse(tovi::test::nested_json(256))}}),  // 257 levels
       "The provider returned an unreadable sign-in response."},
  };
  // A fresh slot per case keeps the cases independent, while the new script replaces the answer of
  // the case before.
  for (const auto& [reply, expected] : cases) {
    server_->script({{"/oauth2/device/code", reply}});
    ProviderSlot slot(endpoints_);
    EXPECT_EQ(slot.begin("xai").error().message, expected);
  }
}

// --- Unbiased AI -----------------------------------------------------------------------

TEST_F(FlowsTest, UnbiasedDeviceSignInHandsTheAccessTokenOver) {
  // The device reply has only the complete address and the token reply only an access token; both
  // are enough here, with no refresh token or expiry needed.
  server_->script({
      {"/api/oauth/device_authorization",
       answer(200, {{"device_code", "ud"}, {"user_code", "UC"}, {"interval", 0},
                    {"verification_uri_complete", "https://platform.unbiased.example/device?code=UC"}})},
      {"/api/oauth/token", answer(200, {{"access_token", "ub-key"}})},
  });
  ::setenv("QUENLIX_UNBIASED_PLATFORM_URL", "https://platform.unbiased.example//", 1);
  ProviderSlot slot(endpoints_);
  auto start = slot.begin("unbiased");
  ASSERT_TRUE(start) << start.error().message;
  EXPECT_EQ(start->url, "https://platform.unbiased.example/device?code=UC");
  auto finish = slot.finish(start->attempt_id);
  ASSERT_TRUE(finish) << finish.error().message;
  // This provider's result is the other alternative of the outcome: the access token is handed
  // over as an API key. std::get throws if the finish gave an OAuth record instead.
  const auto& key = std::get<ApiKeyOutcome>(*finish);
  EXPECT_EQ(key.provider, "unbiased");
  EXPECT_EQ(key.api_key, "ub-key");
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The platform address was set with two trailing slashes; they must be gone before the path is
  // appended, or the path would begin with more than one.
  EXPECT_EQ(requests[0]["path"], "/api/oauth/device_authorization");
  EXPECT_EQ(requests[0]["body"], "client_id=" + built_in_endpoints().unbiased_client_id + "&device_name=Desktop");
  // The device code comes before the client id here, the reverse of the xAI poll, and the exact
  // string fixes that order.
  EXPECT_EQ(requests[1]["body"], "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=ud"
                                 "&client_id=" + built_in_endpoints().unbiased_client_id);
}

TEST_F(FlowsTest, UnbiasedStartFailuresHaveTheirOwnMessages) {
  // An empty platform means the built-in address, and a null reply leaves the server without a
  // script. The 429 gets its own text instead of the error code, and the last address has the
  // right host but port 8443, which is enough to refuse it.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"/", json(nullptr), "Could not reach Unbiased AI to start sign-in. Check your connection and try again."},
      {"", {{"status", 500}, {"body", "oops"}}, "Unbiased AI returned an unreadable sign-in response."},
      {"", answer(429, {{"error", "temporarily_unavailable"}}),
       "Too many Unbiased AI sign-in attempts from this network. Wait a minute and try again."},
      {"", answer(200, {{"device_code", "d"}, {"user_code", "u"},
                        {"verification_uri", "https://platform.unbiased.example:8443/d"}}),
       "Unbiased AI returned an unsupported sign-in URL."},
  };
  for (const auto& [platform, reply, expected] : cases) {
    if (platform.empty()) ::unsetenv("QUENLIX_UNBIASED_PLATFORM_URL");
    else ::setenv("QUENLIX_UNBIASED_PLATFORM_URL", platform.c_str(), 1);
    // The first case has no answer to give: a platform address of just a slash names no host, so
    // the start must fail without one.
    if (!reply.is_null()) server_->script({{"/api/oauth/device_authorization", reply}});
    ProviderSlot slot(endpoints_);
    EXPECT_EQ(slot.begin("unbiased").error().message, expected) << platform;
  }
}

// An access token that is present but empty is treated as incomplete. The start succeeds, with the
// plain verification address alone, and the failure appears only in the finish.
TEST_F(FlowsTest, UnbiasedEmptyAccessTokenIsIncomplete) {
  server_->script({
      {"/api/oauth/device_authorization",
       answer(200, {{"device_code", "ud"}, {"user_code", "UC"}, {"interval", 0},
                    {"verification_uri", "https://platform.unbiased.example/device"}})},
      {"/api/oauth/token", answer(200, {{"access_token", ""}})},
  });
  ProviderSlot slot(endpoints_);
  auto start = slot.begin("unbiased");
  ASSERT_TRUE(start) << start.error().message;
  EXPECT_EQ(slot.finish(start->attempt_id).error().message,
            "Unbiased AI returned an incomplete sign-in response. Sign in again.");
}

}  // namespace
