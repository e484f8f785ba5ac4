#pragma once

// The navigation guard in the web process: see navigation_guard.cpp.

#include <webkit2/webkit-web-extension.h>

namespace tovi::framework::gtk::extension {

// Starts the guard for the pages the web context gave a rule for (GuardData); nothing
// otherwise. The guard's script runs in the bridge's world where the page has the bridge.
void install_navigation_guard(WebKitWebExtension* extension, GVariant* data, WebKitScriptWorld* bridge_world);

}  // namespace tovi::framework::gtk::extension
