#pragma once

// One running instance per application identifier and user session; the backend holds
// the guard (Backend::acquire_single_instance).
//
// The guard takes an exclusive lock on "<identifier>.lock" in the runtime folder
// (PathResolver::runtime_dir). The holder listens on the Unix socket
// "<identifier>.sock" beside it. A later process that finds the lock taken connects
// to the socket, hands over its command line and working folder and is told to end;
// it has created nothing yet. If the lock is held but nobody listens (the running
// instance is still starting), the later process goes on as an instance of its own,
// without the guard.
//
// Hand-overs reach the holder on the main thread, once the loop runs. Only connections
// from the same user are accepted. The lock and the socket go away with the guard (and
// the lock with the process, however it ends).

#include <string>
#include <functional>
#include <vector>

namespace tovi::framework {

enum class InstanceRole {
  primary,      // this process holds the guard and receives hand-overs
  handed_over,  // another instance got our command line: end with exit code 0
  unguarded,    // another instance holds the lock but cannot be reached: go on alone
};

// Called on the main thread with the other process's arguments (program path first)
// and its working folder.
using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

// What the backend hands back: the guard is held for as long as this lives.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  virtual InstanceRole role() const = 0;
};

// This process's command line (from /proc/self/cmdline) and working folder.
std::vector<std::string> current_command_line();
std::string current_directory();

}  // namespace tovi::framework
