#pragma once

// The scripts every document of a window starts with: the navigation guard's (top frame,
// in an isolated world), the page bridge (its own world and the page's face of it), the
// drag regions, then the window's own initialization scripts. A window without the page
// bridge gets only the guard's.

#include <webkit2/webkit2.h>

#include "framework/window/window_builder.h"

namespace tovi::framework::gtk {

void add_page_scripts(WebKitUserContentManager* manager, const WindowPlan& plan);

}  // namespace tovi::framework::gtk
