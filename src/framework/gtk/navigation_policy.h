#pragma once

// Which loads a window's web view makes: top-level navigations go to the window's
// navigation hook, new windows to its new-window hook (no page ever opens a window),
// frame documents stay the page's. Main thread.

#include <webkit2/webkit2.h>

#include <memory>

#include "framework/gtk/signal_connection.h"
#include "framework/window_builder.h"

namespace tovi::framework::gtk {

class NavigationPolicy {
 public:
  // `owner` is kept alive while a hook runs (a hook may let the window go).
  NavigationPolicy(WebKitWebView* view, const WindowPlan& plan, std::weak_ptr<void> owner);

 private:
  bool ask_navigation_hook(const url::Url& target);
  void ask_new_window_hook(WebKitNavigationAction* action);

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);

  const WindowPlan& plan_;
  std::weak_ptr<void> owner_;
  // The https navigation of the main frame waiting for its response; its URL goes to the
  // navigation hook when the response (or a network failure) shows it is the main frame's.
  bool hook_asked_ = false;
  SignalConnections signals_;
};

}  // namespace tovi::framework::gtk
