#include "cloud_client/log_plugin.h"

#include "framework/app.h"
#include "logging/log.h"

namespace tovi::cloud_client {

namespace {

class LogComponent final : public framework::Component {
 public:
  std::string_view name() const override { return "log"; }

  tl::expected<void, std::string> initialize(framework::App& app) override {
    logging::Options options;
    if (auto folder = app.app_log_dir()) options.folder = *folder;
    // A log file that cannot be made leaves the standard-error copy, and the reason
    // is already written there: start-up goes on.
    (void)logging::install(options);
    return {};
  }

  void on_exit(framework::App&) override { logging::uninstall(); }
};

}  // namespace

std::unique_ptr<framework::Component> cloud_log_plugin() { return std::make_unique<LogComponent>(); }

}  // namespace tovi::cloud_client
