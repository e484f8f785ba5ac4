#pragma once

// The logging component: installs the process-wide logger while the application is
// built, with its file in the application's log folder; a log folder that cannot be
// resolved fails the build.

#include <memory>

#include "framework/app/component.h"

namespace tovi::cloud_client {

std::unique_ptr<framework::Component> cloud_log_plugin();

}  // namespace tovi::cloud_client
