// A 50 MB release package: verifying its minisign signature in memory against `minisign -V`
// on the same file, and downloading it from a local HTTPS stand-in (with the signature check
// that ends every download) against `curl` fetching the same URL.
//
// The download's floor is curl alone: a fresh process that fetches the package over its own
// TLS connection and writes it to /dev/null, verifying nothing. The stand-in holds the package
// in memory, so neither side waits for it to read the file. Each iteration times both sides
// back to back, so each ratio compares runs made under the same load; the counters give the
// median ratio and the lowest and highest.

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "framework/update/minisign.h"
#include "framework/update/updater.h"
#include "support/temp_dir.h"
#include "unit/net/https_standin.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Sets the project's minisign and updater code against the minisign and curl programs on one
// generated package. Both benchmarks draw on a single fixture that holds the package in memory and
// on disk with its key and signature, and both give up early when that setup failed. Inside an
// iteration three clock readings split the time between the library call and the command line
// program, and the sums become counters once the loop ends: mean times for verifying, throughput
// for downloading.
constexpr std::size_t package_size = 50u << 20;
constexpr const char* host = "releases.bench.example";
constexpr const char* package_path = "/statics/apps/tovi-bot/win/1.0.12/x86_64/package.bin";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

// The command goes through a shell, so callers quote their file paths. Standard input is
// /dev/null, so a program that reads it gets end of file at once instead of waiting.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) == 0; }

double seconds_of(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// A key pair, a 50 MB package and its signature, made once.
struct Fixture {
  // Declared first because the paths below are initialised from it, and members are built in
  // declaration order.
  tovi::test::TempDir dir{"tovi-updates-bench"};
  fs::path package = dir.path() / "package.bin";
  fs::path pub = dir.path() / "release.pub";
  std::string bytes;
  std::string minisig;
  tovi::framework::MinisignPublicKey key;
  bool ok = false;

  Fixture() {
    // The fill depends on the index alone, so each run makes the same package. Index 0 gives 'a';
    // index 1 gives 2654435761 >> 13 = 324027, and 324027 % 26 = 15, which is 'p'.
    bytes.assign(package_size, '\0');
    // Not compressible to nothing, not random either: what matters is the size.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + ((i * 2654435761u) >> 13) % 26);
    write_file(package, bytes);
    const auto secret = dir.path() / "release.key";
    // -W makes a key without a password, so nothing has to be typed. Signing runs only when the
    // key was made, and leaves its result beside the package as package.bin.minisig.
    ok = run(std::string(TOVI_MINISIGN) + " -G -W -f -p '" + pub.string() + "' -s '" + secret.string() + "'") &&
         run(std::string(TOVI_MINISIGN) + " -S -s '" + secret.string() + "' -m '" + package.string() + "'");
    if (!ok) return;
    minisig = read_file(package.string() + ".minisig");
    auto parsed = tovi::framework::parse_minisign_public_key(read_file(pub));
    ok = parsed.has_value();
    if (ok) key = *parsed;
  }
};

// Built on the first call and kept until exit, so the fill and the signing stay outside the timed
// loops and serve both benchmarks.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyAgainstMinisign(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("minisign could not make the key or the signature");
  const std::string cli = std::string(TOVI_MINISIGN) + " -V -q -p '" + f.pub.string() + "' -m '" + f.package.string() + "'";
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(f.bytes.data()), f.bytes.size());
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    auto verified = tovi::framework::minisign_verify(f.key, f.minisig, data);
    auto middle = clock_type::now();
    const bool cli_ok = run(cli);
    auto end = clock_type::now();
    if (!verified || !cli_ok) return state.SkipWithError("a verification failed");
    ours += seconds_of(middle - start);
    theirs += seconds_of(end - middle);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["minisign_ms"] = theirs / n * 1e3;
  state.counters["ratio"] = ours / theirs;  // below 1: faster than minisign -V
}
// Wall time is needed because the minisign side works in a child process, whose CPU time would not
// count as this process's own.
BENCHMARK(BM_VerifyAgainstMinisign)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_DownloadAgainstCurl(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("minisign could not make the key or the signature");
  const auto* pki = tovi::test::test_pki({host});
  if (pki == nullptr) return state.SkipWithError("no test certificates");
  auto server = tovi::test::HttpsStandin::start(*pki);
  if (!server) return state.SkipWithError("the stand-in did not start");
  server->script({{package_path, {{"status", 200}, {"body_file", f.package.string()}}}});
  const fs::path ca = f.dir.path() / "ca.pem";
  write_file(ca, pki->ca_pem);
  const std::string url = std::string("https://") + host + package_path;
  const std::string cli = std::string(TOVI_CURL) + " -sf -o /dev/null --cacert '" + ca.string() + "' --connect-to " + host +
                          ":443:127.0.0.1:" + std::to_string(server->port()) + " " + url;

  auto settings = std::make_shared<tovi::framework::UpdaterSettings>();
  settings->client = server->client_options(host, std::chrono::seconds(30), std::chrono::seconds(30));
  settings->key = f.key;
  const tovi::framework::Update update("1.0.12", *tovi::url::Url::parse(url),
                                       tovi::crypto::base64_encode(f.minisig), settings);
  // The stand-in reads the file at its first request: not part of either side's time.
  if (!run(cli)) return state.SkipWithError("curl could not fetch the package");
  double ours = 0;
  double theirs = 0;
  std::vector<double> ratios;  // our throughput over curl's, one per iteration
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    auto package = update.download([&](std::size_t, std::optional<std::uint64_t>) { ++chunks; }, {});
    auto middle = clock_type::now();
    const bool cli_ok = run(cli);
    auto end = clock_type::now();
    if (!package || package->size() != package_size || !cli_ok) return state.SkipWithError("a download failed");
    ours += seconds_of(middle - start);
    theirs += seconds_of(end - middle);
    ratios.push_back(seconds_of(end - middle) / seconds_of(middle - start));
  }
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(package_size) / (1 << 20);
  std::sort(ratios.begin(), ratios.end());
  state.counters["ours_MiB_per_s"] = mb * n / ours;
  state.counters["curl_MiB_per_s"] = mb * n / theirs;
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_low"] = ratios.front();
  state.counters["ratio_high"] = ratios.back();
  state.counters["chunks"] = static_cast<double>(chunks) / n;
}
BENCHMARK(BM_DownloadAgainstCurl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
