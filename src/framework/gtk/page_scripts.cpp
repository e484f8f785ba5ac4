/*
 * Registers a window's document-start scripts on its WebKit content manager: one helper wraps each
 * source as a user script, and the order of the calls sets the order in which the scripts run.
 */
#include "framework/gtk/page_scripts.h"

#include <string>
#include <string_view>

#include "framework/bridge/bridge.h"
#include "framework/gtk/glib_ptr.h"
#include "framework/gtk/web_extension/protocol.h"

namespace tovi::framework::gtk {

namespace {

// A null world runs the script among the page's own globals; a named world keeps its globals apart
// while sharing the DOM.
void add_script(WebKitUserContentManager* manager, std::string_view source, bool main_frame_only,
                const char* world = nullptr) {
  // A string_view need not end in a NUL, which WebKit's C string parameter requires, hence the
  // copy.
  std::string text(source);
  const auto frames = main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
  UserScriptPtr script(
      world ? webkit_user_script_new_for_world(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                     nullptr));
  // The manager takes its own reference, so the local one can go at return.
  webkit_user_content_manager_add_script(manager, script.get());
}

}  // namespace

void add_page_scripts(WebKitUserContentManager* manager, const WindowPlan& plan) {
  const std::string world(bridge_world_name());
  // First, so the page's own listeners never see a navigation the window refuses.
  if (plan.guarded_navigation)
    add_script(manager, navigation_guard_script(), true, plan.page_bridge ? world.c_str() : extension::guard_world);
  if (!plan.page_bridge) return;
  // The bridge first, so every later script (and the page) finds it.
  add_script(manager, bridge_world_script(), false, world.c_str());
  // With no world given, this runs in the page's own world, in subframes too.
  add_script(manager, bridge_page_script(), false);
  add_script(manager, drag_region_script(), true);
  for (const InitScript& script : plan.init_scripts) add_script(manager, script.source, script.main_frame_only);
}

}  // namespace tovi::framework::gtk
