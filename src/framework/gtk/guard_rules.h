#pragma once

// The navigation rules of a web context's guarded web views, for its web processes: each
// process the context starts gets, through the extension's initialization data, the rule
// of every guarded page by page id (a web view keeps its page id across process swaps).
// Main thread.

#include <webkit2/webkit2.h>

#include <cstdint>

#include "framework/window/navigation_rule.h"

namespace tovi::framework::gtk {

// Before the context starts its first web process.
void attach_guard_rules(WebKitWebContext* context);

// From the web view's creation, before its first load, to its end.
void add_guard_rule(WebKitWebView* view, NavigationRule rule);
void remove_guard_rule(WebKitWebView* view);

}  // namespace tovi::framework::gtk
