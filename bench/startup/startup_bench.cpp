// Start-up of the program against a bare WebKitGTK window, each iteration a fresh
// process: the time from starting the process to its first page having finished
// loading; and what the two cost the machine once idle, each repetition a pair run side by
// side: the resident, proportional (PSS) and private dirty memory of every
// process of each (the UI process, WebKit's web and network processes, the sandbox's
// bubblewrap and bus proxy), from /proc/<pid>/smaps_rollup. The bare window is the floor:
// it runs the same WebKit, sandboxed the same way, and loads the same local page (which
// shows its failure view in both, as no cloud answers), and nothing else. The programs are
// given as arguments by run.sh:
//   startup_bench <startup_probe> <startup_peer> [benchmark flags]

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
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

// Memory of some processes, kB.
struct Usage {
  double rss = 0;
  double pss = 0;
  double private_dirty = 0;

  void add(const Usage& other) {
    rss += other.rss;
    pss += other.pss;
    private_dirty += other.private_dirty;
  }
};

struct TreeMemory {
  Usage ui, web, network, sandbox;  // sandbox: bubblewrap and the bus proxy
  Usage total() const {
    Usage all = ui;
    for (const Usage* part : {&web, &network, &sandbox}) all.add(*part);
    return all;
  }
};

Usage usage_of(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Usage usage;
  std::string name;
  double kb = 0;
  std::string line;
  while (std::getline(rollup, line)) {
    std::istringstream fields(line);
    if (!(fields >> name >> kb)) continue;
    if (name == "Rss:") usage.rss = kb;
    else if (name == "Pss:") usage.pss = kb;
    else if (name == "Private_Dirty:") usage.private_dirty = kb;
  }
  return usage;
}

// pid and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) continue;
    std::istringstream rest(text.substr(end_of_name + 2));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children[parent].push_back(std::stoi(name));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  return tree;
}

std::string executable_name(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

// A program started with --idle: it says "IDLE" once its page has loaded and it has idled,
// and ends when its standard input ends.
struct IdleProgram {
  pid_t pid = 0;
  int input = -1;
  FILE* output = nullptr;
};

std::optional<IdleProgram> start_idle(const std::string& program) {
  // Close-on-exec: the other program of the pair must not hold this one's input open.
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  char idle_flag[] = "--idle";
  char* argv[] = {const_cast<char*>(program.c_str()), idle_flag, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(in[0]);
  if (spawned != 0) {
    close(out[0]);
    close(in[1]);
    return std::nullopt;
  }
  return IdleProgram{pid, in[1], fdopen(out[0], "r")};
}

bool wait_idle(IdleProgram& program) {
  char buffer[256];
  while (fgets(buffer, sizeof buffer, program.output))
    if (std::strncmp(buffer, "IDLE", 4) == 0) return true;
  return false;
}

TreeMemory measure(const IdleProgram& program) {
  TreeMemory memory;
  for (pid_t member : process_tree(program.pid)) {
    const std::string name = executable_name(member);
    Usage* part = member == program.pid              ? &memory.ui
                  : name == "WebKitWebProcess"     ? &memory.web
                  : name == "WebKitNetworkProcess" ? &memory.network
                                                   : &memory.sandbox;
    part->add(usage_of(member));
  }
  return memory;
}

void finish(IdleProgram& program) {
  close(program.input);
  fclose(program.output);
  int status = 0;
  waitpid(program.pid, &status, 0);
}

constexpr double kib_per_mib = 1024;

// Both programs idle side by side when they are measured, so both find the same other
// processes on the machine sharing their libraries' pages (which PSS divides among them).
void BM_IdleMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto tovi = start_idle(probe_program);
    auto bare = start_idle(peer_program);
    const bool idle = tovi && bare && wait_idle(*tovi) && wait_idle(*bare);
    std::optional<TreeMemory> program, floor;
    if (idle) {
      program = measure(*tovi);
      floor = measure(*bare);
    }
    if (tovi) finish(*tovi);
    if (bare) finish(*bare);
    if (!idle) {
      state.SkipWithError("a program did not report that it idles");
      return;
    }
    const Usage all = program->total(), all_floor = floor->total();
    auto& c = state.counters;
    c["pss_MiB"] = all.pss / kib_per_mib;
    c["pss_floor_MiB"] = all_floor.pss / kib_per_mib;
    c["pss_ratio"] = all.pss / all_floor.pss;
    c["ui_dirty_ratio"] = program->ui.private_dirty / floor->ui.private_dirty;
    c["ui_rss_ratio"] = program->ui.rss / floor->ui.rss;
    c["dirty_MiB"] = all.private_dirty / kib_per_mib;
    c["dirty_floor_MiB"] = all_floor.private_dirty / kib_per_mib;
    c["rss_MiB"] = all.rss / kib_per_mib;
    c["rss_floor_MiB"] = all_floor.rss / kib_per_mib;
    // Each process on its own: <part>_<pss|dirty|rss>_MiB, and _floor_MiB for the bare window's.
    const std::pair<const char*, Usage TreeMemory::*> parts[] = {
        {"ui", &TreeMemory::ui}, {"web", &TreeMemory::web}, {"net", &TreeMemory::network}, {"sandbox", &TreeMemory::sandbox}};
    for (const auto& [part, member] : parts) {
      const Usage& mine = (*program).*member;
      const Usage& bare = (*floor).*member;
      for (const auto& [what, value] : {std::pair{"pss", &Usage::pss}, std::pair{"dirty", &Usage::private_dirty},
                                        std::pair{"rss", &Usage::rss}}) {
        const std::string name = std::string(part) + "_" + what;
        c[name + "_MiB"] = mine.*value / kib_per_mib;
        c[name + "_floor_MiB"] = bare.*value / kib_per_mib;
      }
    }
  }
}

double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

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
BENCHMARK(BM_IdleMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(8)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", smallest)
    ->ComputeStatistics("max", largest);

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
