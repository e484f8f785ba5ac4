#pragma once

// Keeps the main window on the local connection page or, once the connection is
// verified, inside the cloud application. Every other address goes to the system
// browser when it is plain https, and is dropped otherwise. No page opens a window.

#include "framework/app/app.h"
#include "framework/app/hooks.h"
#include "framework/window/navigation_rule.h"
#include "url/url.h"

namespace tovi::cloud_client {

// The main window's rule for its web process, whatever the connection's state: the local
// page root and the cloud application (and its srcdoc frames' address). The hook decides
// these; everything else is refused before it starts.
framework::NavigationRule cloud_navigation_rule();

// The navigation hook of the main window: true lets the navigation proceed.
bool allow_cloud_navigation(const framework::App& app, const url::Url& target);

// The new-window hook of the main window: hands the address on and always refuses.
framework::NewWindowResponse deny_new_window(const framework::App& app, const url::Url& target,
                                             const framework::NewWindowFeatures& features);

// Opens an https URL without credentials in the system browser; anything else is dropped.
// The opener's outcome is ignored.
void open_external(const framework::App& app, const url::Url& target);

}  // namespace tovi::cloud_client
