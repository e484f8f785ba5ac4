#pragma once

// The caller test of both login commands: the main window, showing a page of the cloud
// application, over a connection the handshake has verified.

#include "framework/window/window.h"

namespace tovi::business_login {

bool is_trusted_app_caller(const framework::Window& caller);

}  // namespace tovi::business_login
