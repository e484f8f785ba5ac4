#pragma once

// The web view of a window: WebKit's settings from the window's plan. Main thread.

#include <webkit2/webkit2.h>

#include "framework/gtk/gobject_ptr.h"
#include "framework/window/window_builder.h"

namespace tovi::framework::gtk {

// A new web view in `context`, with the plan's settings and the scripts of `manager`.
// The view is floating until a container takes it.
WebKitWebView* new_web_view(const WindowPlan& plan, WebKitWebContext* context, WebKitUserContentManager* manager);

}  // namespace tovi::framework::gtk
