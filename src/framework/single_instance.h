#pragma once

// One running instance per application identifier and user session.
//
// The guard takes an exclusive lock on "<identifier>.lock" in the runtime folder
// (PathResolver::runtime_dir). The holder listens on the Unix socket
// "<identifier>.sock" beside it. A later process that finds the lock taken connects
// to the socket, hands over its command line and working folder and is told to end;
// it has created nothing yet. If the lock is held but nobody listens (the running
// instance is still starting), the later process goes on as an instance of its own,
// without the guard.
//
// Hand-overs reach the holder on the GLib main loop (the default main context, i.e.
// the main thread), once that loop runs. Only connections from the same user are
// accepted. The lock and the socket go away with the guard (and the lock with the
// process, however it ends).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tovi::framework {

// Called on the main thread with the other process's arguments (program path first)
// and its working folder.
using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

class SingleInstance {
 public:
  enum class Role {
    primary,      // this process holds the guard and receives hand-overs
    handed_over,  // another instance got our command line: end with exit code 0
    unguarded,    // another instance holds the lock but cannot be reached: go on alone
  };

  // `folder` is created (mode 0700) when missing. Errors: the folder or the lock file
  // cannot be made, the socket cannot be bound, a path is unusable.
  static tl::expected<SingleInstance, std::string> acquire(const std::filesystem::path& folder,
                                                           std::string_view identifier,
                                                           std::vector<std::string> args, std::string cwd,
                                                           SecondInstanceCallback on_second_instance);

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();  // a primary stops listening and removes its socket file

  Role role() const { return role_; }

 private:
  struct Listener;
  SingleInstance(Role role, std::unique_ptr<Listener> listener);
  Role role_;
  std::unique_ptr<Listener> listener_;
};

// This process's command line (from /proc/self/cmdline) and working folder.
std::vector<std::string> current_command_line();
std::string current_directory();

}  // namespace tovi::framework
