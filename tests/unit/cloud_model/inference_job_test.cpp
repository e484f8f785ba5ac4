#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <tovi/build_config.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud_model/inference_job.h"
#include "cloud_model/inference_output.h"
#include "os/unique_fd.h"
#include "support/model_worker/worker_folder.h"
#include "unit/net/https_standin.h"
#include "support/process_gone.h"

using namespace std::chrono_literals;
using nlohmann::json;
using tovi::cloud_model::InferenceJobContext;
using tovi::cloud_model::Job;

namespace {

const std::string host(tovi::build::cloud_host);
const std::string base_path = "/app/";
// The expected worker request in the first test spells this value out, so the two have to change
// together.
const std::string api_key = "sk-local-7f3a9c";

// The page's end of onBody: every message, in order.
struct RecordingSink : tovi::framework::ChannelSink {
  // Guards messages: the job's task runs on the io_ threads, while the test reads from its own.
  std::mutex mutex;
  std::vector<std::string> messages;
  tovi::framework::Result<void> send_channel_message(std::uint32_t, std::string text) override {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(text));
    return {};
  }
};

using tovi::test::process_gone;
bool alive(pid_t pid) { return tovi::test::process_exists(pid); }
bool gone(pid_t pid) { return process_gone(pid); }

// Builds one worker step, so write("OK\n") becomes {"write":"OK\n"}; the sleep_ms, repeat and exit
// steps are spelled out as objects where they are used.
json write(std::string text) { return {{"write", std::move(text)}}; }

class InferenceJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the developer's environment could steer requests away from the local server.
    // This happens before the io_ threads start, since changing the environment while another
    // thread reads it is a data race.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    pki_ = tovi::test::test_pki({host});
    ASSERT_TRUE(pki_);
    server_ = tovi::test::HttpsStandin::start(*pki_, "raw_https_standin.py");
    ASSERT_TRUE(server_);
    // The threads may start before context_ is filled in, because no job is posted to io_ until
    // run(); until then guard_ keeps io_.run() from returning for lack of work.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

    context_.client_options = server_->client_options(host, 5s, 5s);
    // Longer than a scripted hold (10 s), so only the worker's header ends the keep-alive,
    // however late a busy machine starts the worker; tests of the keep-alive set their own.
    context_.keep_alive_timeout = 30s;
    // Held as a pointer, so a copied context still uses the fixture's one pool.
    context_.pool = &pool_;
    // The pids come from here: a worker killed before it has read its request leaves no record.
    context_.spawn = [this] {
      auto worker = tovi::cloud_model::spawn_model_worker(io_.get_executor(), folder_.own_executable());
      if (worker) {
        // Spawning may happen on an io_ thread while the test thread reads the list through
        // started_pid().
        std::lock_guard lock(spawned_mutex_);
        spawned_.push_back(*worker->id());
      }
      return worker;
    };
    // The key store has its own tests; here a key is "stored" for every connection.
    context_.fill_key = [](const tovi::cloud_model::LocalKey&, json& inference) {
      // Indexing a missing "connection" creates a null member, which the is_object() check then
      // turns down. A connection that already has an apiKey is refused as well, which is how the
      // 428 test makes the key step fail.
      auto& connection = inference["connection"];
      if (!connection.is_object() || connection.contains("apiKey")) return false;
      connection["apiKey"] = api_key;
      return true;
    };
    context_.cloud_base = *tovi::url::Url::parse("https://" + host + base_path);
    context_.session_cookie = "better-auth.session_token=s3ss";
    context_.app_data_dir = folder_.path();
    sink_ = std::make_shared<RecordingSink>();
    context_.on_body = tovi::framework::Channel(7, sink_);
  }

  void TearDown() override {
    // The order matters: the guard goes first, stop() makes run() return even with work still
    // pending, and the joins finish before the members those threads use are destroyed. If SetUp
    // stopped early there are no threads and the loop does nothing.
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  static Job job(std::string id, json script, std::optional<std::string> scope = std::nullopt) {
    Job job;
    job.id = std::move(id);
    // Built from job.id because id has been moved from by now; "job-1" gives "ticket-job-1", which
    // the header checks expect.
    job.ticket = "ticket-" + job.id;
    job.display = tovi::cloud_model::DisplayTarget{"assistant", "thread-1", "run-9"};
    job.worker_scope = std::move(scope);
    job.inference = json{{"connection", {{"provider", "openai"}, {"baseUrl", "https://api.openai.example/v1"}}},
                         {"model", "m-1"},
                         {"standin", std::move(script)}};
    job.local_key = tovi::cloud_model::LocalKey{"user-1", "v1"};
    return job;
  }

  std::string path(const std::string& kind, const std::string& id) const {
    return base_path + "api/desktop-model/" + kind + "/" + id;
  }

  // Scripts the result answers by job id; every job's keep-alive is held (answered 204 after
  // 10 s), so that only the worker's header decides, unless a test scripts it.
  void script(json answers_by_id, json keep_alive = {{"status", 204}, {"delay", 10}}) {
    // One job id becomes two paths: "job-1" scripts /app/api/desktop-model/result/job-1 with its
    // own answer and /app/api/desktop-model/active/job-1 with the shared keep-alive.
    json by_path = json::object();
    for (auto& [id, answer] : answers_by_id.items()) {
      by_path[path("result", id)] = answer;
      by_path[path("active", id)] = keep_alive;
    }
    server_->script(by_path);
  }

  // As the claim loop runs it: called on this thread, the task run to completion on the runtime.
  bool run(Job j, InferenceJobContext& context) {
    try {
      // get() waits until the task has finished, so a test may pass a context that lives on its
      // own stack. It also rethrows what the task threw. Calling this from an io_ thread would tie
      // up one of the threads the task needs.
      return asio::co_spawn(io_, tovi::cloud_model::run_inference_job(std::move(j), context), asio::use_future).get();
    } catch (const std::exception&) {
      // A throw counts as false, so EXPECT_FALSE(run(...)) does not tell an exception from a job
      // that returned false.
      return false;
    }
  }
  bool run(Job j) { return run(std::move(j), context_); }

  std::vector<json> logged(const std::string& p) const {
    std::vector<json> out;
    for (auto& r : server_->requests()) {
      if (r["path"] == p) out.push_back(r);
    }
    return out;
  }

  static std::string header(const json& record, const std::string& name) {
    for (const auto& h : record["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "<none>";
  }
  static std::vector<std::string> our_headers(const json& record) {
    std::vector<std::string> names;
    for (const auto& h : record["headers"]) {
      std::string n = h[0];
      // Keeps order and repeats, so comparing with a list also checks how often and in what order
      // these headers were sent. Headers outside this set are ignored.
      if (n == "cookie" || n.starts_with("x-tovi-") || n == "content-type") names.push_back(n);
    }
    return names;
  }

  // The pid of the worker that served the n-th request (0-based).
  pid_t worker_pid(std::size_t n) const { return folder_.requests().at(n)["pid"].get<pid_t>(); }
  // The pid of the n-th worker started (0-based).
  pid_t started_pid(std::size_t n) {
    // at() throws if fewer than n + 1 workers were started, which fails the test instead of
    // reading past the end.
    std::lock_guard lock(spawned_mutex_);
    return spawned_.at(n);
  }

  const tovi::test::TestPki* pki_ = nullptr;
  std::unique_ptr<tovi::test::HttpsStandin> server_;
  tovi::test::WorkerFolder folder_;
  // Declared before guard_, which is initialised from it, and before pool_ and context_, so that
  // pooled workers spawned on its executor are destroyed first.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  tovi::cloud_model::WorkerPool<tovi::cloud_model::ModelWorker> pool_;
  InferenceJobContext context_;
  std::shared_ptr<RecordingSink> sink_;
  std::mutex spawned_mutex_;
  std::vector<pid_t> spawned_;
};

TEST_F(InferenceJobTest, OutputStreamsToTheCloudWhileDesktopTextGoesToThePageAndTheWorkerIsPooled) {
  script({{"job-1", {{"status", 200}}}, {"job-2", {{"status", 200}}}});
  const std::string text_line = R"({"type":"desktop-text","id":"t1","delta":"Hel\"lo"})";
  // The space after "type": is the point: this line is not taken for desktop text and has to reach
  // the cloud unchanged.
  const std::string look_alike = R"({"type": "desktop-text","id":"t2","delta":"up"})";
  // "OK\n" is the header that opens the upload, and the bare newline at the end marks the end of
  // the output; neither appears in the uploaded body. The whitespace after text_line must not stop
  // it from being read.
  json script = json::array({write("OK\n"), write("{\"a\":1}\n"), json{{"sleep_ms", 2500}},
                             write(text_line + " \t\r\n"), write(look_alike + "\n"), write("\n")});
  ASSERT_TRUE(run(job("job-1", script, "scope-A")));

  auto results = logged(path("result", "job-1"));
  ASSERT_EQ(results.size(), 1u);
  const json& r = results[0];
  EXPECT_EQ(r["body"].get<std::string>(), "{\"a\":1}\n" + look_alike + "\n");
  EXPECT_EQ(r["framing"], "chunked");
  EXPECT_TRUE(r["complete"]);
  // The worker pauses 2.5 s after its first line, so a gap of at least 1 s shows that the line was
  // sent on at once and not held until the output ended.
  EXPECT_GE(r["ended_at"].get<double>() - r["chunks"][0][0].get<double>(), 1.0);
  EXPECT_EQ(our_headers(r), (std::vector<std::string>{"cookie", "x-tovi-ticket", "x-tovi-status", "content-type"}));
  EXPECT_EQ(header(r, "x-tovi-status"), "200");
  EXPECT_EQ(header(r, "content-type"), "application/x-ndjson");
  EXPECT_EQ(header(r, "x-tovi-ticket"), "ticket-job-1");
  EXPECT_EQ(r["body"].get<std::string>().find(api_key), std::string::npos);

  {
    std::lock_guard lock(sink_->mutex);
    // The display target's three members come first, then id and delta; type is dropped and the
    // escaped quote stays escaped.
    EXPECT_EQ(sink_->messages, (std::vector<std::string>{
                                   R"({"actor":"assistant","threadId":"thread-1","runId":"run-9","id":"t1","delta":"Hel\"lo"})"}));
  }
  // The worker got the request with the key in place, members sorted at every level.
  auto line = folder_.requests().at(0)["line"].get<std::string>();
  EXPECT_TRUE(line.starts_with(R"({"connection":{"apiKey":"sk-local-7f3a9c","baseUrl":"https://api.openai.example/v1","provider":"openai"},"model":"m-1","standin":)"))
      << line;

  // The scope matches the first job's, so the pooled worker is taken again: same pid, and still
  // one start.
  ASSERT_TRUE(run(job("job-2", json::array({write("OK\n"), write("\n")}), "scope-A")));
  EXPECT_EQ(worker_pid(1), worker_pid(0));
  EXPECT_EQ(folder_.starts().size(), 1u);
  EXPECT_EQ(logged(path("result", "job-2")).at(0)["body"], "");
}

TEST_F(InferenceJobTest, EachRefusingHeaderGivesOneStatusOnlyResultAndDropsTheWorker) {
  struct Case {
    json script;
    std::string status;
  };
  // The header is three bytes. "NO\n" maps to 401 and 503 passes through as it is, while a stray
  // letter, lower-case "ok\n" or an exit before the third byte gives 0.
  const std::vector<Case> cases = {
      {json::array({write("NO\n")}), "401"},
      {json::array({write("503")}), "503"},
      {json::array({write("5x3")}), "0"},
      {json::array({write("ok\n")}), "0"},
      {json::array({write("4"), json{{"exit", 3}}}), "0"},
      {json::array({json{{"exit", 0}}}), "0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string id = "refused-" + std::to_string(i);
    script({{id, {{"status", 204}}}});
    // A refusal still returns true, because the result was posted and answered.
    ASSERT_TRUE(run(job(id, cases[i].script))) << i;
    auto results = logged(path("result", id));
    ASSERT_EQ(results.size(), 1u) << i;
    EXPECT_EQ(header(results[0], "x-tovi-status"), cases[i].status) << i;
    EXPECT_EQ(results[0]["body"], "") << i;
    EXPECT_EQ(our_headers(results[0]), (std::vector<std::string>{"cookie", "x-tovi-ticket", "x-tovi-status"})) << i;
    // Each refused worker is dropped, so each job starts a new one and job i matches started pid
    // i.
    EXPECT_TRUE(gone(started_pid(i))) << i;
  }
  EXPECT_EQ(pool_.size(), 0u);
}

TEST_F(InferenceJobTest, KeepAliveAnsweredOtherThan204AbandonsTheJob) {
  // The answers are used in turn: four 204s keep the job going and the 200 in fifth place ends it,
  // which is why exactly five requests are expected below.
  server_->script({{path("active", "held"),
                    json::array({{{"status", 204}, {"delay", 0.2}}, {{"status", 204}}, {{"status", 204}},
                                 {{"status", 204}}, {{"status", 200}}})}});
  // The worker stays silent for 20 s, so the keep-alive decides the outcome. Abandoning a job
  // still returns true, but no result is posted.
  ASSERT_TRUE(run(job("held", json::array({json{{"sleep_ms", 20000}}, write("OK\n"), write("\n")}))));
  EXPECT_EQ(logged(path("active", "held")).size(), 5u);
  EXPECT_TRUE(logged(path("result", "held")).empty());
  EXPECT_TRUE(gone(started_pid(0)));
  auto active = logged(path("active", "held")).at(0);
  EXPECT_EQ(our_headers(active), (std::vector<std::string>{"cookie", "x-tovi-ticket"}));
}

TEST_F(InferenceJobTest, UnansweredKeepAliveTimesOutAndAbandonsTheJob) {
  server_->script({{path("active", "silent"), {{"status", 204}, {"answer", "never"}}}});
  context_.keep_alive_timeout = 500ms;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(job("silent", json::array({json{{"sleep_ms", 20000}}}))));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_TRUE(logged(path("result", "silent")).empty());
  EXPECT_TRUE(gone(started_pid(0)));
}

TEST_F(InferenceJobTest, TheRealKeepAliveTimeOutIsTenSeconds) {
  server_->script({{path("active", "ten"), {{"status", 204}, {"answer", "never"}}}});
  // Taken from a fresh context, because SetUp has replaced the default with 30 s.
  context_.keep_alive_timeout = InferenceJobContext{}.keep_alive_timeout;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(job("ten", json::array({json{{"sleep_ms", 30000}}}))));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 10s);
  // The limit lies below both the worker's 30 s sleep and the fixture's 30 s time-out, so neither
  // of those can pass for the ten-second default.
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(logged(path("result", "ten")).empty());
}

TEST_F(InferenceJobTest, CutOffOutputEndsTheUploadWithoutItsTerminatingChunk) {
  struct Case {
    std::string id;
    json script;
  };
  // The first case uploads 2000 lines of 100 bytes, 200,000 in all, before a desktop-text line
  // whose JSON breaks off. The second exits after a whole line but without the closing newline
  // that marks the end.
  const std::vector<Case> cases = {
      {"broken-text", json::array({write("OK\n"), json{{"write", std::string(99, 'x') + "\n"}, {"repeat", 2000}},
                                   write(R"({"type":"desktop-text","id":"t1","delta":)" "\n"), json{{"sleep_ms", 5000}}})},
      {"no-end-line", json::array({write("OK\n"), write("{\"a\":1}\n"), json{{"sleep_ms", 500}}, json{{"exit", 0}}})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    script({{cases[i].id, {{"status", 200}}}});
    EXPECT_FALSE(run(job(cases[i].id, cases[i].script))) << i;
    std::vector<json> results;
    // The server may log the broken connection a little after run() has returned, so this polls
    // every 20 ms for up to 5 s.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         results.empty() && std::chrono::steady_clock::now() < until;) {
      results = logged(path("result", cases[i].id));
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(results.size(), 1u) << i;
    EXPECT_FALSE(results[0]["complete"]) << i;
    EXPECT_EQ(results[0]["end"], "closed") << i;
    // The broken text line must not be passed on to the cloud as ordinary output; the check after
    // the loop covers the page in the same way.
    EXPECT_EQ(results[0]["body"].get<std::string>().find("desktop-text"), std::string::npos) << i;
    EXPECT_TRUE(gone(started_pid(i))) << i;
  }
  EXPECT_TRUE(sink_->messages.empty());
}

TEST_F(InferenceJobTest, UploadReplyDecidesWhetherTheWorkerGoesBackToThePool) {
  struct Case {
    json answer;
    bool result;
  };
  // A 204 and a 302 both count as accepted, so the job returns true and its worker is pooled. A
  // 500 drops the worker, whether it arrives after the body or before it.
  const std::vector<Case> cases = {
      {{{"status", 500}}, false},
      {{{"status", 204}}, true},
      {{{"status", 302}, {"headers", {{"Location", "https://elsewhere.example/"}}}}, true},
      {{{"status", 500}, {"answer", "before_body"}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string id = "reply-" + std::to_string(i);
    script({{id, cases[i].answer}});
    json script = json::array({write("OK\n"), write("{\"n\":1}\n"), json{{"sleep_ms", 300}}, write("\n")});
    EXPECT_EQ(run(job(id, script)), cases[i].result) << i;
    pid_t pid = worker_pid(i);
    if (cases[i].result) {
      // These jobs have no worker scope, so the second part of the pool key is the job's own id.
      // Differing ids also mean that no case reuses another's worker, which keeps worker_pid(i) in
      // step with i.
      auto pooled = pool_.take({context_.cloud_base.href(), id});
      ASSERT_TRUE(pooled) << i;
      EXPECT_EQ(pooled->id(), pid);
    } else {
      EXPECT_TRUE(gone(pid)) << i;
    }
  }
}

TEST_F(InferenceJobTest, JobsThatCannotRunPostNothingOrOnly428) {
  Job no_key = job("no-key", json::array());
  no_key.local_key.reset();
  EXPECT_FALSE(run(no_key));
  Job no_inference = job("no-inference", json::array());
  no_inference.inference.reset();
  EXPECT_FALSE(run(no_inference));
  // The copy leaves context_ usable for the runs below, and its client slot is cleared so that the
  // bad certificate is not bypassed by a client made earlier.
  InferenceJobContext bad_root = context_;
  bad_root.mcp_ca_pem = "not a certificate";
  bad_root.client_slot.reset();
  EXPECT_FALSE(run(job("bad-root", json::array()), bad_root));
  EXPECT_TRUE(server_->requests().empty());

  script({{"keyed", {{"status", 200}}}});
  Job keyed = job("keyed", json::array());
  (*keyed.inference)["connection"]["apiKey"] = "already";
  // The job already holds an apiKey, so fill_key returns false and a 428 is posted without a
  // worker being started. It returns true because the server answered.
  EXPECT_TRUE(run(keyed));
  auto results = logged(path("result", "keyed"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(header(results[0], "x-tovi-status"), "428");
  EXPECT_TRUE(folder_.starts().empty());

  // A 428 that gets no reply at all ends the channel.
  InferenceJobContext closed = context_;
  // Sends connections for the cloud host to port 1 on the loopback address, where no server is
  // expected, so the 428 cannot be delivered.
  closed.client_options.connect_to = {host + ":443:127.0.0.1:1"};
  closed.client_slot.reset();
  EXPECT_FALSE(run(keyed, closed));
}

TEST_F(InferenceJobTest, DesktopTextWithoutAPageChannelReachesNeitherPageNorCloud) {
  // Only the context's channel goes away; sink_ stays, so the test can still check that nothing
  // was sent to it.
  context_.on_body.reset();
  script({{"quiet", {{"status", 200}}}});
  json script = json::array({write("OK\n"), write(R"({"type":"desktop-text","id":"t","delta":"d"})" "\n"),
                             write("{\"b\":2}\n"), write("\n")});
  ASSERT_TRUE(run(job("quiet", script)));
  EXPECT_EQ(logged(path("result", "quiet")).at(0)["body"], "{\"b\":2}\n");
  EXPECT_TRUE(sink_->messages.empty());
}

TEST(InferenceOutputTest, HeaderStatusTable) {
  // No value means the output may go on; otherwise the text is the status to post. 600 is out of
  // range although it is three digits, and a header cut short and filled with zero bytes gives 0
  // as well.
  const std::vector<std::pair<std::array<char, 3>, std::optional<std::string>>> table = {
      {{'O', 'K', '\n'}, std::nullopt}, {{'N', 'O', '\n'}, "401"}, {{'5', '0', '3'}, "503"},
      {{'4', '2', '9'}, "429"},         {{'5', 'x', '3'}, "0"},    {{'o', 'k', '\n'}, "0"},
      {{'6', '0', '0'}, "0"},           {{'4', '0', '\n'}, "0"},   {{'4', '\0', '\0'}, "0"},
      {{'\0', '\0', '\0'}, "0"},
  };
  for (const auto& [header, status] : table) {
    EXPECT_EQ(tovi::cloud_model::header_status(header), status) << std::string(header.data(), 3);
  }
}

}  // namespace

namespace {

// The pump on its own, over an OS pipe that the test writes piece by piece: each piece is
// one read of the worker's reader (the pump has taken the one before and waits for more).
// The upload pipe's reader drains it at every write, so `writes` shows what each write
// carried.
struct PumpRig {
  PumpRig() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    worker_end.reset(fds[1]);
    output.emplace(asio::posix::stream_descriptor(io, fds[0]));
    pipe->on_readable([this] { drain(); });
    drain();  // found empty: the next write wakes it
  }

  void drain() {
    std::string taken;
    char buffer[4096];
    for (;;) {
      auto read = pipe->read_some(buffer, sizeof buffer);
      taken.append(buffer, read.size);
      if (read.state != tovi::net::BytePipe::State::bytes) {
        ended = read.state == tovi::net::BytePipe::State::ended;
        break;
      }
    }
    if (!taken.empty()) writes.push_back(taken);
  }

  // Runs the pump over the pieces; true when it ended at the end line.
  bool pump(const std::vector<std::string>& pieces) {
    std::optional<bool> result;
    auto task = [&]() -> asio::awaitable<void> {
      auto pumped = co_await tovi::cloud_model::pump_worker_output(*output, *pipe, display, on_body);
      result = bool(pumped);
    };
    asio::co_spawn(io, task(), asio::detached);
    for (const auto& piece : pieces) {
      EXPECT_FALSE(result) << "ended before: " << piece;
      EXPECT_TRUE(tovi::os::write_all(worker_end.get(), piece));
      io.restart();
      io.poll();
    }
    return result.value_or(false);
  }

  asio::io_context io;
  tovi::os::UniqueFd worker_end;
  std::optional<tovi::cloud_model::WorkerOutput> output;
  std::shared_ptr<tovi::net::BytePipe> pipe = tovi::net::BytePipe::create();
  std::optional<tovi::cloud_model::DisplayTarget> display = tovi::cloud_model::DisplayTarget{"a", "t", "r"};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::optional<tovi::framework::Channel> on_body = tovi::framework::Channel(7, sink);
  std::vector<std::string> writes;
  bool ended = false;
};

const std::string text_line = R"({"type":"desktop-text","id":"t1","delta":"d1"})" "\n";
const std::string text_message = R"({"actor":"a","threadId":"t","runId":"r","id":"t1","delta":"d1"})";

TEST(PumpTest, EachRunOfUploadLinesGoesIntoThePipeInOneWriteAndOnlyASpanningLineIsCopied) {
  const std::string long_line = std::string(20000, 'y') + "\n";  // longer than the reader's buffer
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> writes;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {{"L1\nL2\nL3\n\n"}, {"L1\nL2\nL3\n"}, {}},
      // Desktop text between upload lines, and a run split across two reads in a line.
      {{"L1\nL2\n" + text_line + "L3\nL4-", "rest\nL5\nL6\n\n"},
       {"L1\nL2\n", "L3\n", "L4-rest\n", "L5\nL6\n"},
       {text_message}},
      // Split right after a line's "\n", and right before one.
      {{"L1\n", "L2\nL3", "\n\n"}, {"L1\n", "L2\n", "L3\n"}, {}},
      {{"a\n" + long_line + "b\n\n"}, {"a\n", long_line, "b\n"}, {}},
      {{text_line + text_line + "\n"}, {}, {text_message, text_message}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    PumpRig rig;
    EXPECT_TRUE(rig.pump(cases[i].pieces)) << i;
    EXPECT_EQ(rig.writes, cases[i].writes) << i;
    EXPECT_TRUE(rig.ended) << i;
    EXPECT_EQ(rig.sink->messages, cases[i].messages) << i;
  }
}

TEST(PumpTest, BytesAfterTheEndLineStayInTheReaderForTheNextJob) {
  PumpRig rig;
  EXPECT_TRUE(rig.pump({"L1\nL2\n\nOK\n{\"next\":1}\n"}));
  EXPECT_EQ(rig.writes, (std::vector<std::string>{"L1\nL2\n"}));
  EXPECT_TRUE(rig.ended);
  EXPECT_EQ(rig.output->buffered_bytes(), "OK\n{\"next\":1}\n");
}

}  // namespace
