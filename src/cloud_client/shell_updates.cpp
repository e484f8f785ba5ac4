/*
 * Looks up the "updater" entry in the configuration; starting updates succeeds without doing
 * anything.
 */
#include "cloud_client/shell_updates.h"

#include "framework/context.h"

namespace tovi::cloud_client {

bool updater_configured(const framework::App& app) { return app.config().plugin("updater") != nullptr; }

tl::expected<void, std::string> start_shell_updates(framework::App&) { return {}; }

}  // namespace tovi::cloud_client
