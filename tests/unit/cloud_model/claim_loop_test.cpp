#include "cloud_model/claim_loop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "cloud_client/session_cookie.h"
#include "framework/app/runtime.h"
#include "support/log_capture.h"
#include "support/model_worker/worker_folder.h"
#include "unit/cloud_client/fake_window.h"
#include "unit/net/https_standin.h"

namespace tovi::cloud_model {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view host = "cloud.test";
const std::string base_text = "https://cloud.test/app/";
const std::string next_path = "/app/api/desktop-model/next";
const std::string cookie_text = "__Secure-better-auth.session_token=tok-1";

json answer(int status, std::string body = "", double delay = 0) {
  json a = {{"status", status}, {"body", std::move(body)}};
  if (delay > 0) a["delay_headers"] = delay;
  return a;
}
json offer(const std::string& challenge, std::optional<json> step = std::nullopt) {
  json o = {{"challenge", challenge}};
  if (step) o["step"] = *step;
  return answer(200, o.dump());
}
json mcp_job(const std::string& id, json steps = nullptr, std::string endpoint = "https://mcp.example/rpc") {
  json job = {{"id", id},
              {"ticket", "ticket-" + id},
              {"mcp", {{"endpoint", endpoint}, {"ticket", "call-" + id}, {"arguments", {{"standin", steps}}}}}};
  return answer(200, job.dump());
}

// Records what a channel sends to the page.
class PageSink : public framework::ChannelSink {
 public:
  framework::Result<void> send_channel_message(std::uint32_t, std::string) override { return {}; }
};

class ClaimLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    pki = test::test_pki({std::string(host)});
    ASSERT_NE(pki, nullptr);
    cloud = test::HttpsStandin::start(*pki);
    ASSERT_NE(cloud, nullptr);
    window = std::make_shared<test::FakeWindow>("main", base_text + "chat");
    set_cookie("tok-1");
    settings.executor = runtime.executor();
    settings.client_options = cloud->client_options(host, 10s, 10s);
    settings.own_executable = folder.own_executable();
    settings.grace = 300ms;
    settings.grace_retry = 50ms;
  }

  void set_cookie(const std::string& value) {
    window->set_cookies(std::vector<framework::Cookie>{
        {std::string(cloud_client::secure_session_cookie_name), value, std::string(host), "/", true, true, std::nullopt}});
  }

  // Scripts the peer: the next path answers `next` in order (the last repeating), result
  // paths answer 204 unless given.
  void script(std::vector<json> next, json extra = json::object()) {
    json s = extra;
    s[next_path] = std::move(next);
    cloud->script(s);
  }

  ChannelStart start(bool with_body = true) {
    ChannelStart s{test::window_of(window), *url::Url::parse(base_text), "v3.channel", "", folder.path(), std::nullopt};
    if (with_body) s.on_body = framework::Channel(7, std::make_shared<PageSink>());
    return s;
  }
  // Runs the loop to its end on a thread of its own (never a runtime worker).
  void run(const ChannelStart& s) {
    std::thread loop([&] { run_claim_loop(s, settings); });
    loop.join();
  }
  // Whether the peer has logged a request to the path (a line it is still writing is not one).
  bool has_request_to(const std::string& path) const {
    try {
      return !requests_to(path).empty();
    } catch (const json::exception&) {
      return false;
    }
  }
  std::vector<json> requests_to(const std::string& path) const {
    std::vector<json> out;
    for (auto& r : cloud->requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // Every header of an empty POST in the order it was sent, names in lower case, but for
  // the three that every one has alike (checked here): host, accept and a zero length.
  static std::vector<std::pair<std::string, std::string>> model_headers(const json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& h : request["headers"]) {
      std::string name = h[0];
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::string value = h[1];
      if (name == "host") {
        EXPECT_EQ(value, host);
      } else if (name == "accept") {
        EXPECT_EQ(value, "*/*");
      } else if (name == "content-length") {
        EXPECT_EQ(value, "0");
      } else {
        out.emplace_back(name, value);
      }
    }
    return out;
  }
  static std::string result_path(const std::string& id) { return "/app/api/desktop-model/result/" + id; }

  framework::Runtime runtime{2};
  const test::TestPki* pki = nullptr;
  std::unique_ptr<test::HttpsStandin> cloud;
  std::shared_ptr<test::FakeWindow> window;
  test::WorkerFolder folder;
  ChannelSettings settings;
  test::LogCapture log;
};

TEST_F(ClaimLoopTest, WithoutASessionCookieNothingIsSent) {
  window->set_cookies(std::vector<framework::Cookie>{});
  script({answer(204)});
  run(start());
  EXPECT_TRUE(cloud->requests().empty());
}

TEST_F(ClaimLoopTest, AWindowOutsideTheCloudBaseEndsTheChannelBeforeItPolls) {
  for (std::string url : {"https://cloud.test/other", "tovi://localhost/", "https://cloud.test:444/app/"}) {
    window->set_url(url);
    script({answer(204)});
    run(start());
    EXPECT_TRUE(cloud->requests().empty()) << url;
  }
  window->make_url_unreadable();
  run(start());
  EXPECT_TRUE(cloud->requests().empty());
}

TEST_F(ClaimLoopTest, The404GraceLastsThreeSecondsWith200msPauses) {
  settings.grace = 3s;  // the real values
  settings.grace_retry = 200ms;
  script({answer(404)});
  auto began = std::chrono::steady_clock::now();
  run(start());
  auto took = std::chrono::steady_clock::now() - began;
  auto polls = requests_to(next_path).size();
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 8s);
  // One poll every 200 ms and the request's own time: 16 at most. Fewer when each request
  // takes long on a busy machine, but far more than a longer pause would allow.
  EXPECT_LE(polls, 16u);
  EXPECT_GE(polls, 5u);
}

TEST_F(ClaimLoopTest, AnyOtherReplyEndsTheGraceSoALater404EndsTheChannel) {
  script({answer(404), answer(204), answer(404), answer(204)});
  run(start());
  EXPECT_EQ(requests_to(next_path).size(), 3u);
}

TEST_F(ClaimLoopTest, ErrorStatusesAndUnreadableOffersEndTheChannelSilently) {
  for (auto ending : {answer(500), answer(401), answer(200, "{\"challenge\":1}"), answer(200, "not json"),
                      answer(200, R"({"challenge":"a","challenge":"b"})")}) {
    cloud->clear_requests();
    script({answer(204), ending, answer(204)});
    run(start());
    EXPECT_EQ(requests_to(next_path).size(), 2u) << ending.dump();
  }
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(ClaimLoopTest, PollAndClaimCarryTheirHeadersInOrder) {
  json advance = {{"completed", 0}, {"limit", 3}, {"calls", 0}, {"settled", 0}};
  json finish = {{"completed", 1}, {"limit", 3}, {"calls", 2}, {"settled", 1}};
  script({offer("c-1", advance), answer(204), offer("c-2", finish), answer(204), offer("c-3"), answer(204),
          answer(500)});
  run(start());
  auto seen = requests_to(next_path);
  ASSERT_EQ(seen.size(), 7u);
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(model_headers(seen[0]), (H{{"cookie", cookie_text}, {"x-tovi-model-channel", "v3.channel"}, {"prefer", "wait=5"}}));
  EXPECT_EQ(model_headers(seen[1]), (H{{"cookie", cookie_text}, {"x-tovi-model-channel", "v3.channel"},
                                       {"x-tovi-step-command", "advance"}, {"x-tovi-job", "c-1"}}));
  EXPECT_EQ(model_headers(seen[3]), (H{{"cookie", cookie_text}, {"x-tovi-model-channel", "v3.channel"},
                                       {"x-tovi-step-command", "finish"}, {"x-tovi-job", "c-2"}}));
  EXPECT_EQ(model_headers(seen[5]), (H{{"cookie", cookie_text}, {"x-tovi-model-channel", "v3.channel"}, {"x-tovi-job", "c-3"}}));
  for (auto& r : seen) EXPECT_EQ(r["method"], "POST");
}

TEST_F(ClaimLoopTest, AStepOfferWithoutAPageChannelEndsBeforeTheClaim) {
  script({offer("c-1", json{{"completed", 0}, {"limit", 3}, {"calls", 0}, {"settled", 0}}), answer(204)});
  run(start(false));
  EXPECT_EQ(requests_to(next_path).size(), 1u);
}

TEST_F(ClaimLoopTest, AChangedOrMissingCookieEndsTheChannelBeforeTheClaim) {
  // The offer's reply takes a while; the user signs in as someone else meanwhile, once the
  // poll (sent with the cookie read at the start) has reached the peer.
  script({answer(200, json{{"challenge", "c-1"}}.dump(), 3.0), answer(204)});
  std::thread change([&] {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !has_request_to(next_path) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    set_cookie("tok-2");
  });
  run(start());
  change.join();
  EXPECT_EQ(requests_to(next_path).size(), 1u);
}

TEST_F(ClaimLoopTest, ClaimFailuresAreLoggedWithTheirOperation) {
  struct Case {
    json claim;
    std::string line;
  };
  for (auto& [claim, line] : std::vector<Case>{
           {answer(500), "WARN  [desktop-transport] claim failed status=Some(500) connect=false timeout=false"},
           {answer(200, "{\"id\":\"c-1\"}"),
            "WARN  [desktop-transport] claim-decode failed status=None connect=false timeout=false"},
           {answer(200, json{{"id", "other"}, {"ticket", "t"}}.dump()),
            "WARN  [desktop-transport] claim did not match offer"},
       }) {
    cloud->clear_requests();
    script({offer("c-1"), claim, answer(204)});
    run(start());
    EXPECT_TRUE(log.has(line)) << line;
    EXPECT_EQ(requests_to(next_path).size(), 2u);
    EXPECT_TRUE(requests_to(result_path("c-1")).empty());
  }
}

// A claim that times out says whether it was still connecting: its reply never comes, or
// the poll's connection closed and the claim's new one never gets an answer to its TLS
// hello, or the cloud dropped the claim on the kept connection and the new one that libcurl
// sends it on again never gets that answer.
TEST_F(ClaimLoopTest, AClaimThatTimesOutSaysWhetherItWasConnecting) {
  // Time enough for the poll's connection on a busy machine; the claim's reply comes later.
  settings.client_options = cloud->client_options(host, 2s, 2s);
  json closing_offer = offer("c-1");
  closing_offer["close"] = true;
  struct Case {
    std::vector<json> next;
    json connections;
    std::size_t arrived;  // requests that reached the peer
    std::string line;
  };
  for (auto& [next, connections, arrived, line] : std::vector<Case>{
           {{offer("c-1"), answer(200, "{}", 6.0)}, {"tls"}, 2,
            "[desktop-transport] claim failed status=None connect=false timeout=true"},
           {{closing_offer, answer(204)}, {"tls", "silent"}, 1,
            "[desktop-transport] claim failed status=None connect=true timeout=true"},
           {{offer("c-1"), json{{"drop", true}}, answer(204)}, {"tls", "silent"}, 2,
            "[desktop-transport] claim failed status=None connect=true timeout=true"},
       }) {
    cloud->clear_requests();
    script(next, {{"__connections", connections}});
    const std::size_t logged = log.messages().size();
    run(start());
    auto messages = log.messages();
    ASSERT_GT(messages.size(), logged) << line;
    EXPECT_TRUE(messages[logged].ends_with(line)) << messages[logged];  // the case's own line
    EXPECT_EQ(requests_to(next_path).size(), arrived) << line;
  }
}

TEST_F(ClaimLoopTest, EveryRequestHasTenSecondsInAll) {
  // The program's client, pointed at the local peer.
  net::ClientOptions local = settings.client_options;
  settings.client_options = ChannelSettings{}.client_options;
  settings.client_options.ca_pem = local.ca_pem;
  settings.client_options.connect_to = local.connect_to;
  // The offer's headers come after 6 s and its body 6 s later: each part within its own
  // 10 s, the whole request not. The offer is never read, so nothing is claimed.
  json slow = offer("c-1");
  slow["delay_headers"] = 6;
  slow["body_split"] = 1;
  slow["delay_body"] = 6;
  script({slow, answer(204), answer(500)});
  run(start());
  EXPECT_EQ(requests_to(next_path).size(), 1u);
}

TEST_F(ClaimLoopTest, AControlByteInAHeaderValueFailsTheRequestBeforeItIsSent) {
  script({offer("c-\x01"), answer(204)});
  run(start());
  EXPECT_EQ(requests_to(next_path).size(), 1u);
  EXPECT_TRUE(log.has("[desktop-transport] claim failed status=None connect=false timeout=false"));
}

TEST_F(ClaimLoopTest, McpJobsShareOneWorkerAndAFailedOneReplacesIt) {
  script({offer("j-1"), mcp_job("j-1"), offer("j-2"), mcp_job("j-2", json::array({{{"write", "RPC\n"}}})),
          offer("j-3"), mcp_job("j-3"), offer("j-4"), mcp_job("j-4", nullptr, "http://mcp.example/rpc"),
          answer(500)},
         {{result_path("j-1"), answer(204)}, {result_path("j-2"), answer(204)}, {result_path("j-3"), answer(302)},
          {result_path("j-4"), answer(204)}});
  run(start());

  using H = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::string> statuses;
  for (std::string id : {"j-1", "j-2", "j-3", "j-4"}) {
    auto posted = requests_to(result_path(id));
    ASSERT_EQ(posted.size(), 1u) << id;
    auto headers = model_headers(posted[0]);
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"cookie", cookie_text}));
    EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"x-tovi-ticket", "ticket-" + id}));
    statuses.push_back(headers[2].second);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"204", "502", "204", "502"}));

  auto starts = folder.starts();
  ASSERT_EQ(starts.size(), 2u);
  auto lines = folder.requests();
  ASSERT_EQ(lines.size(), 3u);  // the http endpoint reached no worker
  EXPECT_EQ(lines[0]["pid"], starts[0]["pid"]);
  EXPECT_EQ(lines[1]["pid"], starts[0]["pid"]);
  EXPECT_EQ(lines[2]["pid"], starts[1]["pid"]);
  EXPECT_EQ(lines[0]["line"],
            R"({"mcp":{"arguments":{"standin":null},"endpoint":"https://mcp.example/rpc","name":null,"operationOnly":false,"ticket":"call-j-1"},"mcpCaPem":null,"operation":"desktop-mcp"})");

  auto messages = log.messages();
  auto count = [&](std::string_view m) { return std::count_if(messages.begin(), messages.end(), [&](auto& l) { return l.ends_with(m); }); };
  EXPECT_EQ(count("INFO  [desktop-mcp] worker started"), 2);
  EXPECT_EQ(count("INFO  [desktop-mcp] task claimed"), 4);
  EXPECT_EQ(count("WARN  [desktop-mcp] worker failed reason=mcp-call"), 1);
  EXPECT_EQ(count("WARN  [desktop-mcp] endpoint scheme rejected"), 1);
  EXPECT_EQ(count("INFO  [desktop-mcp] result posted status=204"), 3);
  EXPECT_EQ(count("INFO  [desktop-mcp] result posted status=302"), 1);
  bool elapsed_line = std::any_of(messages.begin(), messages.end(), [](const std::string& l) {
    return l.starts_with("INFO  [desktop-mcp] worker status=204 elapsed_ms=");
  });
  EXPECT_TRUE(elapsed_line);
}

// A channel's poll, claim and result share one connection; when the cloud closes it after
// a reply, the next request opens a new one and the channel goes on there.
TEST_F(ClaimLoopTest, AChannelSendsItsRequestsOnOneConnectionUntilTheCloudClosesIt) {
  json closing = answer(204);
  closing["close"] = true;
  script({offer("j-1"), mcp_job("j-1"), offer("j-2"), mcp_job("j-2"), answer(500)},
         {{result_path("j-1"), closing}, {result_path("j-2"), answer(204)}});
  run(start());
  auto seen = cloud->requests();
  ASSERT_EQ(seen.size(), 7u);  // poll, claim, result, twice, and the poll that ends it
  EXPECT_EQ(seen[2]["path"], result_path("j-1"));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["connection"], seen[i < 3 ? 0 : 3]["connection"]) << i;
  }
  EXPECT_NE(seen[3]["connection"], seen[0]["connection"]);
  EXPECT_EQ(requests_to(result_path("j-2")).size(), 1u);
}

// A claim the cloud takes on the kept connection and closes without a reply is sent once
// more on a new connection (see run_claim_loop): the cloud sees it twice, the job runs once.
TEST_F(ClaimLoopTest, AClaimDroppedOnTheKeptConnectionIsSentOnceMore) {
  script({offer("j-1"), json{{"drop", true}}, mcp_job("j-1"), answer(500)}, {{result_path("j-1"), answer(204)}});
  run(start());
  auto claims = requests_to(next_path);
  ASSERT_EQ(claims.size(), 4u);
  EXPECT_EQ(model_headers(claims[1]), model_headers(claims[2]));
  EXPECT_EQ(claims[1]["connection"], claims[0]["connection"]);
  EXPECT_NE(claims[2]["connection"], claims[1]["connection"]);
  EXPECT_EQ(requests_to(result_path("j-1")).size(), 1u);
  EXPECT_EQ(folder.requests().size(), 1u);
  for (auto& line : log.messages()) EXPECT_EQ(line.find("[desktop-transport]"), std::string::npos) << line;
}

TEST_F(ClaimLoopTest, AFailedResultPostEndsTheChannel) {
  script({offer("j-1"), mcp_job("j-1"), answer(204)}, {{result_path("j-1"), answer(503)}});
  run(start());
  EXPECT_TRUE(log.has("WARN  [desktop-transport] mcp-result failed status=Some(503) connect=false timeout=false"));
  EXPECT_EQ(requests_to(next_path).size(), 2u);
}

TEST_F(ClaimLoopTest, AWorkerThatNeverAnswersMissesTheDeadlineAndIsKilled) {
  settings.mcp_reply_deadline = 300ms;
  script({offer("j-1"), mcp_job("j-1", json::array({{{"sleep_ms", 60000}}})), answer(500)},
         {{result_path("j-1"), answer(204)}});
  run(start());
  EXPECT_TRUE(log.has("WARN  [desktop-mcp] worker reply deadline exceeded"));
  auto posted = requests_to(result_path("j-1"));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(model_headers(posted[0]).back().second, "502");
}

TEST_F(ClaimLoopTest, TheRealReplyDeadlineIs110SecondsFromTheRequest) {
  settings.mcp_reply_deadline = ChannelSettings{}.mcp_reply_deadline;  // the program's value
  script({offer("j-1"), mcp_job("j-1", json::array({{{"sleep_ms", 600000}}})), answer(500)},
         {{result_path("j-1"), answer(204)}});
  auto began = std::chrono::steady_clock::now();
  run(start());
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(log.has("WARN  [desktop-mcp] worker reply deadline exceeded"));
  EXPECT_GE(took, 110s);
  EXPECT_LT(took, 130s);
  EXPECT_EQ(model_headers(requests_to(result_path("j-1")).at(0)).back().second, "502");
}

TEST_F(ClaimLoopTest, AMissingWorkerIsLoggedAndTheJobFails) {
  std::filesystem::remove(folder.worker_path());
  script({offer("j-1"), mcp_job("j-1"), answer(500)}, {{result_path("j-1"), answer(204)}});
  run(start());
  EXPECT_TRUE(log.has("WARN  [desktop-mcp] spawn failed kind=NotFound os_code=Some(2)"));
  EXPECT_EQ(model_headers(requests_to(result_path("j-1")).at(0)).back().second, "502");
}

TEST_F(ClaimLoopTest, AJobWithoutMcpGoesToTheInferenceJobWhichEndsTheChannel) {
  script({offer("j-1"), answer(200, json{{"id", "j-1"}, {"ticket", "t"}}.dump()), answer(204)});
  run(start());
  EXPECT_EQ(requests_to(next_path).size(), 2u);
  EXPECT_TRUE(requests_to(result_path("j-1")).empty());
}

}  // namespace
}  // namespace tovi::cloud_model
