// The model channel against a stand-in cloud on loopback (the scripted HTTPS peer of the
// unit tests) and the stand-in worker:
//
// - McpJobs/ClaimLoop: 1,000 MCP jobs on one channel (poll, claim, worker, result post).
//   Counters: the median time from the claim's arrival at the cloud to the worker receiving
//   the job's line ("to_worker_us"), from the worker receiving it to the result's arrival at
//   the cloud ("to_result_us"), and the whole job ("per_job_us").
// - McpJobs/PlainCurl: the floor, the same three requests per job sent by a plain libcurl
//   loop on one reused handle ("per_job_us", "claim_to_result_us").
// - McpJobs/PlainCurlWorker: the floor with the worker round trip: the plain loop, and
//   between claim and result the job's line written to the same stand-in worker and its
//   reply read, on the loop's own thread ("per_job_us", "claim_to_result_us").
// - IdleChannels/1, /8, /32: that many channels idle-polling for 10 s (each poll held 5 s
//   and answered 204): this process's CPU time per second (percent of one core) and its
//   resident memory before and while they poll.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/resource.h>

#include "cloud_client/session_cookie.h"
#include "cloud_model/claim_loop.h"
#include "cloud_model/model_channel.h"
#include "framework/app/runtime.h"
#include "logging/log.h"
#include "os/child_process.h"
#include "support/model_worker/worker_folder.h"
#include "unit/cloud_client/fake_window.h"
#include "unit/net/https_standin.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace tovi;

constexpr std::string_view host = "cloud.test";
const std::string base_text = "https://cloud.test/app/";
const std::string next_path = "/app/api/desktop-model/next";
const std::string result_path = "/app/api/desktop-model/result/j";
constexpr int jobs = 1000;

json answer(int status, std::string body = "") { return {{"status", status}, {"body", std::move(body)}}; }

struct Cloud {
  const test::TestPki* pki = test::test_pki({std::string(host)});
  std::unique_ptr<test::HttpsStandin> server = test::HttpsStandin::start(*pki);

  void script_jobs() const {
    json job = {{"id", "j"}, {"ticket", "t"}, {"mcp", {{"endpoint", "https://mcp.example/"}, {"ticket", "mt"}}}};
    server->script({{next_path, {{"cycle", {answer(200, R"({"challenge":"j"})"), answer(200, job.dump())}}}},
                    {result_path, answer(204)}});
  }
  std::vector<double> arrivals(const std::string& path, bool claims_only = false) const {
    std::vector<double> out;
    for (auto& r : server->requests()) {
      if (r["path"] != path) continue;
      bool claim = std::any_of(r["headers"].begin(), r["headers"].end(), [](auto& h) { return h[0] == "x-tovi-job"; });
      if (!claims_only || claim) out.push_back(r["time"].get<double>());
    }
    return out;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

std::shared_ptr<test::FakeWindow> signed_in_window() {
  auto window = std::make_shared<test::FakeWindow>("main", base_text);
  window->set_cookies(std::vector<framework::Cookie>{
      {std::string(cloud_client::secure_session_cookie_name), "tok", std::string(host), "/", true, true, std::nullopt}});
  return window;
}

// Counts the results the loop posted; the window leaves the cloud after the last, which
// ends the loop at its next iteration.
std::atomic<int> posted{0};
std::shared_ptr<test::FakeWindow> leave_after;

void McpJobsClaimLoop(benchmark::State& state) {
  Cloud cloud;
  test::WorkerFolder folder;
  framework::Runtime runtime(2);
  auto window = signed_in_window();
  cloud_model::ChannelSettings settings;
  settings.executor = runtime.executor();
  settings.client_options = cloud.server->client_options(host, 10s, 10s);
  settings.own_executable = folder.own_executable();
  logging::Options options;
  leave_after = window;
  options.stderr_sink = [](std::string_view line) {
    if (line.find("[desktop-mcp] result posted") != std::string_view::npos && ++posted == jobs)
      leave_after->set_url("tovi://localhost/");
  };
  (void)logging::install(options);

  for (auto _ : state) {
    posted = 0;
    window->set_url(base_text);
    cloud.server->clear_requests();
    cloud.script_jobs();
    cloud_model::ChannelStart start{test::window_of(window), *url::Url::parse(base_text), "v3.bench", "",
                                    folder.path(), std::nullopt};
    auto began = std::chrono::steady_clock::now();
    std::thread loop([&] { cloud_model::run_claim_loop(start, settings); });
    loop.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    auto claims = cloud.arrivals(next_path, true);
    auto results = cloud.arrivals(result_path);
    std::vector<double> lines;
    for (auto& r : folder.requests()) lines.push_back(r["time"].get<double>());
    std::vector<double> to_worker, to_result;
    for (std::size_t i = 0; i < std::min({claims.size(), results.size(), lines.size()}); ++i) {
      to_worker.push_back((lines[i] - claims[i]) * 1e6);
      to_result.push_back((results[i] - lines[i]) * 1e6);
    }
    state.counters["jobs"] = static_cast<double>(results.size());
    state.counters["per_job_us"] = seconds * 1e6 / jobs;
    state.counters["to_worker_us"] = median(to_worker);
    state.counters["to_result_us"] = median(to_result);
  }
  logging::uninstall();
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The floors: the three requests of a job sent by a plain libcurl loop on one reused
// handle, with `between_claim_and_result` run in between (false stops the loop).
void plain_curl_jobs(benchmark::State& state, const std::function<bool()>& between_claim_and_result) {
  Cloud cloud;
  auto options = cloud.server->client_options(host, 10s, 10s);
  for (auto _ : state) {
    cloud.server->clear_requests();
    cloud.script_jobs();
    CURL* curl = curl_easy_init();
    curl_slist* connect_to = curl_slist_append(nullptr, options.connect_to[0].c_str());
    curl_blob ca{options.ca_pem->data(), options.ca_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    auto send = [&](const std::string& path, std::vector<std::string> headers) {
      curl_slist* list = nullptr;
      for (auto& h : headers) list = curl_slist_append(list, h.c_str());
      std::string url = "https://cloud.test" + path;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
      curl_easy_perform(curl);
      curl_slist_free_all(list);
    };
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < jobs; ++i) {
      send(next_path, {"cookie: a=b", "x-tovi-model-channel: v3.bench", "prefer: wait=5"});
      send(next_path, {"cookie: a=b", "x-tovi-model-channel: v3.bench", "x-tovi-job: j"});
      if (!between_claim_and_result()) {
        state.SkipWithError("the stand-in worker did not answer");
        break;
      }
      send(result_path, {"cookie: a=b", "x-tovi-ticket: t", "x-tovi-status: 204"});
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    curl_easy_cleanup(curl);
    curl_slist_free_all(connect_to);

    auto claims = cloud.arrivals(next_path, true);
    auto results = cloud.arrivals(result_path);
    std::vector<double> claim_to_result;
    for (std::size_t i = 0; i < std::min(claims.size(), results.size()); ++i)
      claim_to_result.push_back((results[i] - claims[i]) * 1e6);
    state.counters["jobs"] = static_cast<double>(results.size());
    state.counters["per_job_us"] = seconds * 1e6 / jobs;
    state.counters["claim_to_result_us"] = median(claim_to_result);
  }
}

void McpJobsPlainCurl(benchmark::State& state) {
  plain_curl_jobs(state, [] { return true; });
}

void McpJobsPlainCurlWorker(benchmark::State& state) {
  test::WorkerFolder folder;
  os::ChildOptions worker_options;
  worker_options.program = folder.worker_path();
  worker_options.cwd = folder.path();
  auto worker = os::ChildProcess::spawn(worker_options);
  if (!worker) {
    state.SkipWithError("the stand-in worker did not start");
    return;
  }
  const std::string line =
      R"({"mcp":{"arguments":null,"endpoint":"https://mcp.example/","name":null,"operationOnly":false,"ticket":"mt"},"mcpCaPem":null,"operation":"desktop-mcp"})"
      "\n";
  // One job's line to the worker and its reply ("OK\n\n") back, on the loop's thread.
  plain_curl_jobs(state, [&] {
    if (!worker->write_stdin(line)) return false;
    std::string reply;
    char buffer[8192];
    while (reply.find("\n\n") == std::string::npos) {
      auto n = worker->read_stdout(buffer, sizeof buffer);
      if (!n || *n == 0) return false;
      reply.append(buffer, *n);
    }
    return true;
  });
  worker->close_stdin();
  (void)worker->wait_for(5s);
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

void IdleChannels(benchmark::State& state) {
  Cloud cloud;
  test::WorkerFolder folder;
  framework::Runtime runtime(2);
  auto window = signed_in_window();
  cloud.server->script({{next_path, {{"status", 204}, {"delay_headers", 5.0}}}});
  cloud_model::ChannelOpening opening;
  opening.verified_cloud_base = [](const framework::Window&) -> framework::Result<url::Url> {
    return *url::Url::parse(base_text);
  };
  opening.app_data_dir = [&]() -> tovi::framework::Result<std::filesystem::path> { return folder.path(); };
  opening.settings.executor = runtime.executor();
  opening.settings.client_options = cloud.server->client_options(host, 10s, 10s);
  for (auto _ : state) {
    double rss_before = rss_kib();
    for (int i = 0; i < state.range(0); ++i) (void)cloud_model::open_model_channel_with(test::window_of(window), std::nullopt, opening);
    std::this_thread::sleep_for(1s);  // all of them polling
    double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(10s);
    double cpu = cpu_seconds() - cpu_before;
    state.counters["cpu_percent"] = cpu / 10.0 * 100.0;
    state.counters["rss_kib_before"] = rss_before;
    state.counters["rss_kib_polling"] = rss_kib();
    window->set_url("tovi://localhost/");  // every channel ends at its next poll
    while (cloud_model::GatePermit::available() != cloud_model::model_transport_permits)
      std::this_thread::sleep_for(50ms);
    window->set_url(base_text);
  }
}

}  // namespace

BENCHMARK(McpJobsClaimLoop)->Name("McpJobs/ClaimLoop")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(McpJobsPlainCurl)->Name("McpJobs/PlainCurl")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(McpJobsPlainCurlWorker)->Name("McpJobs/PlainCurlWorker")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(IdleChannels)->Name("IdleChannels")->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);
