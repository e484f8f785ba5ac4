#pragma once

// The GTK/WebKitGTK backend. This header includes no GTK header, so the program's
// start-up can pick the backend without seeing GTK.

#include <memory>

#include "framework/app/backend.h"

namespace tovi::framework::gtk {

std::unique_ptr<Backend> make_backend();

}  // namespace tovi::framework::gtk
