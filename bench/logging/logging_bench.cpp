// Cost of turning one message into a finished log line (redaction, masking, folding),
// per message size, against a peer that only builds the line (timestamp, level, copy
// with CR LF folding) in the same run. ns_per_byte staying flat from 100 B to 100 KB is
// the linear growth the logger promises; the ratio to the peer is the price of the rules.
// The refused_* messages are full of near-matches that a word boundary refuses (the end
// of an address inside a word, a header name or token prefix inside one): their floor is
// plain text in the same run, plain_unicode for the two that are not all ASCII, and their
// ns_per_byte stays within a small factor of it at every size.
//
// LogLine/Logger: one short line as the model channel writes it, through the installed
// logger to its file (standard-error copy discarded). Its floor, LogLine/PlainLine, reads
// the same clock and writes a plain gmtime_r/strftime + fmt line of the same text to the
// same file, with no redaction and no lock.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "logging/line_format.h"
#include "logging/log.h"

namespace lg = tovi::logging;

namespace {

std::string repeat_to(std::string_view chunk, std::size_t size) {
  std::string s;
  s.reserve(size + chunk.size());
  while (s.size() < size) s += chunk;
  s.resize(size);
  return s;
}

// Log text as the program writes it: URLs, headers, JSON, a token now and then.
std::string typical(std::size_t size) {
  return repeat_to(
      "[cloud-model] claim ok https://cloud.tovi.example/api/x?page=2&code=abc123 status=200 "
      "mail=a.b@example.com Authorization: Bearer eyJhbGciOi.eyJzdWIi.sig {\"max_tokens\":4096}\r\n",
      size);
}

// Words and numbers no rule matches: the cost of a search that finds nothing.
std::string plain(std::size_t size) {
  return repeat_to("the quick brown fox jumps over the lazy dog 0123 ", size);
}

// One unbroken run of key-name characters full of secret-looking words, with the
// separator only at the very end: quadratic for a backtracking engine.
std::string adversarial(std::size_t size) {
  std::string s = repeat_to("token_secret.", size > 2 ? size - 2 : size);
  return s + "=x";
}

// Plain text behind an accented letter, so the rules for non-ASCII text run.
std::string plain_unicode(std::size_t size) { return "\u00E9" + plain(size > 2 ? size - 2 : size); }

// Dotted words whose address ends inside a word: no boundary after "cc".
std::string refused_email(std::size_t size) { return repeat_to("a.", size > 9 ? size - 9 : 0) + "a@b.cc\u00E9"; }

// A header name at the end of every word, never at its start.
std::string refused_cookie(std::size_t size) { return repeat_to("gCookie: a", size > 1 ? size - 1 : 0) + "\n"; }

// A token prefix inside every word.
std::string refused_token(std::size_t size) { return repeat_to("ask-", size); }

// The same behind an accented letter.
std::string refused_token_unicode(std::size_t size) { return "\u00E9" + refused_token(size > 2 ? size - 2 : size); }

const std::optional<std::string> mask = std::string("/home/alice");

void run_format(benchmark::State& state, std::string (*make)(std::size_t)) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string message = make(size);
  for (auto _ : state) {
    auto line = lg::format_log_line("2024-01-02T03:04:05.678Z", lg::Level::info, lg::target::cloud_model,
                                    message, mask);
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(size) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}

// The peer: the same line without the rules.
void run_peer(benchmark::State& state, std::string (*make)(std::size_t)) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string message = make(size);
  for (auto _ : state) {
    std::string line = "2024-01-02T03:04:05.678Z INFO  ";
    line.reserve(line.size() + message.size() + 64);
    for (std::size_t i = 0; i < message.size(); ++i) {
      if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
      line += message[i];
      if (message[i] == '\n') line.append(4, ' ');
    }
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(size) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}

const std::filesystem::path log_folder =
    std::filesystem::temp_directory_path() / fmt::format("logging_bench.{}", ::getpid());

void LogLineLogger(benchmark::State& state) {
  lg::Options options;
  options.folder = log_folder;
  options.stderr_sink = [](std::string_view) {};
  (void)lg::install(options);
  for (auto _ : state) lg::info(lg::target::cloud_model, "[desktop-mcp] result posted status={}", 204);
  lg::uninstall();
  std::filesystem::remove_all(log_folder);
}

void LogLinePlainLine(benchmark::State& state) {
  std::filesystem::create_directories(log_folder);
  const auto path = log_folder / "quenlix-desktop.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  for (auto _ : state) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::string line =
        fmt::format("{}.{:03}Z INFO  [desktop-mcp] result posted status={}\n", date, millis, 204);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
  std::filesystem::remove_all(log_folder);
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(10 * 1024)->Arg(100 * 1024); }

}  // namespace

BENCHMARK_CAPTURE(run_peer, typical, typical)->Apply(sizes);
BENCHMARK_CAPTURE(run_format, typical, typical)->Apply(sizes);
BENCHMARK_CAPTURE(run_format, plain, plain)->Apply(sizes);
BENCHMARK_CAPTURE(run_format, adversarial, adversarial)->Apply(sizes);
BENCHMARK_CAPTURE(run_format, plain_unicode, plain_unicode)->Apply(sizes);
BENCHMARK_CAPTURE(run_format, refused_email, refused_email)->Apply(sizes);
BENCHMARK_CAPTURE(run_format, refused_cookie, refused_cookie)->Apply(sizes);
BENCHMARK_CAPTURE(run_format, refused_token, refused_token)->Apply(sizes);
BENCHMARK_CAPTURE(run_format, refused_token_unicode, refused_token_unicode)->Apply(sizes);
BENCHMARK(LogLinePlainLine)->Name("LogLine/PlainLine");
BENCHMARK(LogLineLogger)->Name("LogLine/Logger");
