#include "cloud_client/log_plugin.h"

#include "framework/app/app.h"
#include "logging/log.h"

namespace tovi::cloud_client {

namespace {

class LogComponent final : public framework::Component {
 public:
  std::string_view name() const override { return "log"; }

  framework::Result<void> initialize(framework::App& app) override {
    // Without a log folder the logger has nowhere to keep its file: that fails the build.
    auto folder = app.app_log_dir();
    if (!folder) return tl::unexpected(folder.error());
    logging::Options options;
    options.folder = *folder;
    // A log file that cannot be made in that folder leaves the standard-error copy, and
    // the reason is already written there: start-up goes on.
    (void)logging::install(options);
    return {};
  }

  // No exit step: the runtime's and the detached threads' last lines come after the
  // clean-up, and each line is written through at once, so the logger stays until the
  // process ends.
};

}  // namespace

std::unique_ptr<framework::Component> cloud_log_plugin() { return std::make_unique<LogComponent>(); }

}  // namespace tovi::cloud_client
