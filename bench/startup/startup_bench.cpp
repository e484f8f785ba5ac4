// Start-up of the program against a bare WebKitGTK window, each iteration a fresh
// process: the time from starting the process to its first page having finished
// loading. The programs are given as arguments by run.sh:
//   startup_bench <startup_probe> <startup_peer> [benchmark flags]

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string probe_program;
std::string peer_program;

// Starts the program, waits for its "LOADED" line; the seconds that took. Waits for
// the process to end afterwards (outside the timing).
double time_to_loaded(const std::string& program) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char buffer[256];
  double seconds = -1;
  while (fgets(buffer, sizeof buffer, lines)) {
    if (std::strncmp(buffer, "LOADED", 6) == 0) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  fclose(lines);
  int status = 0;
  waitpid(pid, &status, 0);
  return seconds;
}

void run_startup(benchmark::State& state, const std::string& program) {
  for (auto _ : state) {
    double seconds = time_to_loaded(program);
    if (seconds < 0) {
      state.SkipWithError("the program did not report its page loaded");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_TovBotStartup(benchmark::State& state) { run_startup(state, probe_program); }
void BM_BareWebKitStartup(benchmark::State& state) { run_startup(state, peer_program); }

}  // namespace

BENCHMARK(BM_TovBotStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BareWebKitStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup_bench <startup_probe> <startup_peer> [benchmark flags]\n");
    return 2;
  }
  probe_program = argv[1];
  peer_program = argv[2];
  std::vector<char*> rest = {argv[0]};
  for (int i = 3; i < argc; ++i) rest.push_back(argv[i]);
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
