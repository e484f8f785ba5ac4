#pragma once

// Which loads a window's web view makes: top-level navigations go to the window's
// navigation hook, new windows to its new-window hook (no page ever opens a window),
// frame documents stay the page's. Main thread.
//
// With a navigation guard (WindowPlan::guarded_navigation), the web process stops a
// top-level navigation the window's rule refuses, in the page before it starts where it
// can, else before its request is sent, and hands its URL here (a user message, or the
// private scheme below): the hook is asked before any request leaves.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "framework/gtk/signal_connection.h"
#include "framework/window/window_builder.h"

namespace tovi::framework::gtk {

// The scheme a guarded load is rewritten to: "<scheme>:<the URL, percent-encoded>".
inline constexpr std::string_view refused_navigation_scheme = "tovi-refused";

// True for a URI of the private scheme, which the page never shows.
bool is_refused_navigation_uri(const char* uri);

class NavigationPolicy {
 public:
  // `owner` is kept alive while a hook runs (a hook may let the window go).
  NavigationPolicy(WebKitWebView* view, const WindowPlan& plan, std::weak_ptr<void> owner);

  // A load the guard kept back, as its private-scheme URI.
  void decide_refused(const char* uri);
  // True for a URI the view shows only while a refused load goes away: never a page of it.
  bool hides(const char* uri) const;

 private:
  bool ask_navigation_hook(const url::Url& target);
  void ask_new_window_hook(WebKitNavigationAction* action);
  gboolean decide_navigation_action(WebKitPolicyDecision* decision);
  gboolean decide_response(WebKitResponsePolicyDecision* decision);

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_uri_changed(GObject* view, GParamSpec*, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);

  const WindowPlan& plan_;
  std::weak_ptr<void> owner_;
  // The navigation of the main frame waiting for its response; its URL goes to the
  // navigation hook when the response (or a network failure) shows it is the main frame's.
  bool hook_asked_ = false;
  // The main frame's document the hook refused after it had started.
  std::string refused_document_;
  SignalConnections signals_;
};

}  // namespace tovi::framework::gtk
