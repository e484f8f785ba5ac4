// The local model keys' store: a read served from the cache, and an uncached round trip (a
// write that seals through tovi-keyseal, then a read by a fresh store that unseals through
// it: two helper runs, the keyring lookups and the file), against sealing and opening the
// same secret directly with libsodium in this process. Needs a keyring session.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "cloud_model/credential_store.h"
#include "keyseal/sealed_box.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tovi::cloud_model::CredentialStore;

const std::string secret = "sk-bench-0123456789abcdef0123456789abcdef";

void BM_CachedRead(benchmark::State& state) {
  tovi::test::TempDir dir("tovi-keys-bench");
  CredentialStore store(TOVI_KEYSEAL);
  if (!store.write_credential(dir.path() / "k", "OPENAI_API_KEY", secret)) {
    state.SkipWithError("the sealer failed (no keyring session?)");
    return;
  }
  for (auto _ : state) {
    auto value = store.read_credential(dir.path() / "k", "OPENAI_API_KEY");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_CachedRead);

void BM_SealUnsealThroughTheHelper(benchmark::State& state) {
  tovi::test::TempDir dir("tovi-keys-bench");
  int n = 0;
  for (auto _ : state) {
    fs::path folder = dir.path() / std::to_string(++n);
    CredentialStore writer(TOVI_KEYSEAL);
    CredentialStore later_run(TOVI_KEYSEAL);
    if (!writer.write_credential(folder, "OPENAI_API_KEY", secret) ||
        later_run.read_credential(folder, "OPENAI_API_KEY").value_or(std::nullopt) != secret) {
      state.SkipWithError("the sealer failed (no keyring session?)");
      return;
    }
  }
}
BENCHMARK(BM_SealUnsealThroughTheHelper)->Unit(benchmark::kMillisecond);

void BM_DirectSodiumSealAndOpen(benchmark::State& state) {
  tovi::keyseal::init_sodium();
  auto key = tovi::keyseal::new_master_key();
  std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
  for (auto _ : state) {
    auto opened = tovi::keyseal::unseal(tovi::keyseal::seal(plain, key), key);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_DirectSodiumSealAndOpen);

}  // namespace

BENCHMARK_MAIN();
