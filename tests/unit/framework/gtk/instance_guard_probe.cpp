// A process for the single-instance tests: takes the guard for <folder> <identifier>
// and prints its role. As the primary it runs a GLib main loop and prints each
// hand-over (arguments and folder hex-encoded, so any byte shows), then ends after
// $PROBE_HANDOVERS of them (default 1), or with code 3 after 20 s.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <glib.h>

#include "framework/gtk/instance_guard.h"
#include "support/hex_text.h"

int main(int argc, char** argv) {
  using tovi::framework::gtk::SingleInstance;
  if (argc < 3) {
    std::fprintf(stderr, "usage: single_instance_probe <folder> <identifier> [args...]\n");
    return 2;
  }
  const char* wanted_env = std::getenv("PROBE_HANDOVERS");
  int wanted = wanted_env ? std::atoi(wanted_env) : 1;
  int seen = 0;
  GMainLoop* loop = nullptr;  // made only for the primary
  auto main_thread = std::this_thread::get_id();

  auto guard = SingleInstance::acquire(
      argv[1], argv[2], tovi::framework::current_command_line(), tovi::framework::current_directory(),
      [&](std::vector<std::string> args, std::string cwd) {
        std::string line = "handover main_thread=" + std::to_string(std::this_thread::get_id() == main_thread) +
                           " cwd=" + tovi::test::hex_text(cwd) + " args=";
        for (const auto& a : args) line += tovi::test::hex_text(a) + ",";
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        if (++seen >= wanted) g_main_loop_quit(loop);
      });
  if (!guard) {
    std::printf("error %s\n", guard.error().message.c_str());
    return 2;
  }
  const char* names[] = {"primary", "handed_over", "unguarded"};
  std::printf("role=%s\n", names[static_cast<int>(guard->role())]);
  std::fflush(stdout);
  if (guard->role() != SingleInstance::Role::primary) return 0;
  loop = g_main_loop_new(nullptr, FALSE);

  g_timeout_add_seconds(20, [](gpointer) -> gboolean { std::exit(3); }, nullptr);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
