// Parses every input of the web-platform urltestdata.json against its base (the
// base text is parsed too, as `new URL(input, base)` does) and serializes the
// result. "all" runs every case, failures included; "valid" only those that parse.
//
//   url_bench [benchmark flags] [--data=<urltestdata.json>]

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/url_probe/wpt_json.h"
#include "url/url.h"

namespace {

// Measures how fast Url parses and serializes a fixed set of cases read from a JSON file. main
// takes its own --data option out of the arguments, loads the file twice, once whole and once
// without the expected failures, and registers parse_all on each list by pointer before the
// benchmark library runs. Loading happens ahead of the timing, so the loop holds nothing but
// parsing, serializing and a counter.
struct Case {
  std::string input;
  std::optional<std::string> base;
};

std::vector<Case> load(const std::string& path, bool valid_only) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::stringstream text;
  text << file.rdbuf();
  std::vector<Case> cases;
  for (const auto& c : nlohmann::json::parse(tovi::test::replace_lone_surrogates(text.str()))) {
    // Entries that are not objects are skipped, and a missing "failure" counts as false, so such a
    // case is kept.
    if (!c.is_object() || (valid_only && c.value("failure", false))) continue;
    Case one{c.at("input").get<std::string>(), std::nullopt};
    // A null base stays nullopt, which parse_all turns into the one-argument parse; an empty
    // string would still be parsed as a base.
    if (!c.at("base").is_null()) one.base = c.at("base").get<std::string>();
    cases.push_back(std::move(one));
  }
  return cases;
}

void parse_all(benchmark::State& state, const std::vector<Case>* cases) {
  std::size_t parsed = 0;
  for (auto _ : state) {
    for (const auto& c : *cases) {
      const auto url = c.base ? tovi::url::Url::parse(c.input, std::string_view(*c.base)) : tovi::url::Url::parse(c.input);
      if (url) {
        std::string href = url->href();
        benchmark::DoNotOptimize(href);
        ++parsed;
      }
    }
  }
  benchmark::DoNotOptimize(parsed);
  // Inputs that fail to parse count as processed too: 10 iterations over 800 cases report 8000
  // items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cases->size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = std::string(TOVI_TESTDATA_DIR) + "/wpt-url/urltestdata.json";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--data=", 7) == 0)
      data = argv[i] + 7;
    else
      args.push_back(argv[i]);
  }
  // Registration below passes only addresses, so the lists must outlive the run.
  static const auto all = load(data, false);
  static const auto valid = load(data, true);
  if (all.empty()) {
    std::cerr << "url_bench: cannot read " << data << "\n";
    return 2;
  }
  benchmark::RegisterBenchmark("UrlParse/all", parse_all, &all);
  benchmark::RegisterBenchmark("UrlParse/valid", parse_all, &valid);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
