#pragma once

// The navigation guard in the web process: see navigation_guard.cpp.

#include <webkit2/webkit-web-extension.h>

namespace tovi::framework::gtk::extension {

// Starts the guard when the web context gave its rule, "(sas)"; nothing otherwise.
void install_navigation_guard(WebKitWebExtension* extension, GVariant* data);

}  // namespace tovi::framework::gtk::extension
