#pragma once

// The GLib implementation of the single-instance guard (framework/desktop/single_instance.h has
// the rules): the lock file, the socket listener on the default main context, the
// hand-over of a later launch.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/desktop/single_instance.h"
#include "framework/error.h"

namespace tovi::framework::gtk {

class SingleInstance final : public InstanceGuard {
 public:
  using Role = InstanceRole;

  // `folder` is created (mode 0700) when missing. Errors: the folder or the lock file
  // cannot be made, the socket cannot be bound, a path is unusable.
  static Result<SingleInstance> acquire(const std::filesystem::path& folder, std::string_view identifier,
                                        std::vector<std::string> args, std::string cwd,
                                        SecondInstanceCallback on_second_instance);

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();  // a primary stops listening and removes its socket file

  Role role() const override { return role_; }

 private:
  struct Listener;
  SingleInstance(Role role, std::unique_ptr<Listener> listener);
  Role role_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace tovi::framework::gtk
