// A stand-in for the outside model worker program, for tests only.
//
// It follows the worker's process and line contract: one compact JSON request per line on
// standard input, the reply on standard output, one job after the other, until standard
// input ends. What it saw goes to files in its working folder (the folder it was started
// in, which is the program's own folder), each one JSON object per line:
//
//   standin-workers.jsonl   one line per start: {"pid", "argv", "cwd", "env", "fds", "stderr"}
//   standin-requests.jsonl  one line per request: {"pid", "line", "time"} (the line without its
//                           "\n"; the wall-clock time it arrived, in seconds)
//   standin-exits.jsonl     one line when it ends on its own: {"pid", "reason"}
//
// Each request scripts its own reply with a list of steps, found in the request's member
// "standin" (an inference request) or in "mcp"."arguments"."standin" (an MCP request);
// without one the reply is "OK\n\n", which is a successful MCP reply and also a
// successful inference reply with no output lines. Steps, in order:
//
//   {"write": "text"}                 write the text's bytes
//   {"write": "text", "repeat": n}    write them n times (bulk output)
//   {"line": {...JSON...}}            write the value compactly, then "\n"
//   {"sleep_ms": n}                   wait
//   {"exit": code}                    end at once with that exit code
//   {"signal": n}                     kill itself with signal n
//   {"close_stdout": true}            close standard output (the shell sees its end)
//   {"linger_ms": n}                  once standard input ends, wait n ms before ending
//
// A request line that is not JSON gets no reply and is only recorded.

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <chrono>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

long linger_ms = 0;

void append_record(const char* file, const nlohmann::json& record) {
  std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per record, so records of workers running side by side never interleave.
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void record_start(int argc, char** argv) {
  nlohmann::json record;
  record["pid"] = ::getpid();
  record["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  std::error_code error;
  record["cwd"] = std::filesystem::current_path(error).string();
  record["env"] = nlohmann::json::array();
  for (char** e = environ; e && *e; ++e) record["env"].push_back(*e);
  record["fds"] = nlohmann::json::array();
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != ::dirfd(dir)) record["fds"].push_back(fd);
    }
    ::closedir(dir);
  }
  char target[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
  record["stderr"] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  append_record("standin-workers.jsonl", record);
}

const nlohmann::json* script_of(const nlohmann::json& request) {
  if (!request.is_object()) return nullptr;
  if (auto it = request.find("standin"); it != request.end()) return &*it;
  auto mcp = request.find("mcp");
  if (mcp == request.end() || !mcp->is_object()) return nullptr;
  auto args = mcp->find("arguments");
  if (args == mcp->end() || !args->is_object()) return nullptr;
  if (auto it = args->find("standin"); it != args->end()) return &*it;
  return nullptr;
}

void run_step(const nlohmann::json& step) {
  if (!step.is_object()) return;
  if (auto it = step.find("write"); it != step.end() && it->is_string()) {
    auto text = it->get<std::string>();
    long repeat = step.value("repeat", 1L);
    if (repeat == 1) {
      write_out(text);
    } else {
      // Bulk output in large writes.
      std::string chunk;
      while (chunk.size() < 65536 && repeat > 0) {
        chunk += text;
        --repeat;
      }
      long per_chunk = text.empty() ? 1 : static_cast<long>(chunk.size() / text.size());
      write_out(chunk);
      while (repeat >= per_chunk) {
        write_out(chunk);
        repeat -= per_chunk;
      }
      for (; repeat > 0; --repeat) write_out(text);
    }
  }
  if (auto it = step.find("line"); it != step.end()) write_out(it->dump() + "\n");
  if (auto it = step.find("sleep_ms"); it != step.end() && it->is_number())
    std::this_thread::sleep_for(std::chrono::milliseconds(it->get<long>()));
  if (auto it = step.find("linger_ms"); it != step.end() && it->is_number()) linger_ms = it->get<long>();
  if (auto it = step.find("close_stdout"); it != step.end() && it->is_boolean() && it->get<bool>())
    ::close(STDOUT_FILENO);
  if (auto it = step.find("signal"); it != step.end() && it->is_number()) {
    std::signal(it->get<int>(), SIG_DFL);
    ::raise(it->get<int>());
  }
  if (auto it = step.find("exit"); it != step.end() && it->is_number()) {
    append_record("standin-exits.jsonl", {{"pid", ::getpid()}, {"reason", "scripted"}});
    std::_Exit(it->get<int>());
  }
}

void serve(const std::string& line) {
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  append_record("standin-requests.jsonl", {{"pid", ::getpid()}, {"line", line}, {"time", now}});
  auto request = nlohmann::json::parse(line, nullptr, false);
  if (request.is_discarded()) return;
  const nlohmann::json* script = script_of(request);
  if (!script || !script->is_array()) {
    write_out("OK\n\n");
    return;
  }
  for (const auto& step : *script) run_step(step);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  record_start(argc, argv);
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      serve(line);
    }
  }
  if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
  append_record("standin-exits.jsonl", {{"pid", ::getpid()}, {"reason", "stdin ended"}});
  return 0;
}
