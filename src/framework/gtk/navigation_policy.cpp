#include "framework/gtk/navigation_policy.h"

namespace tovi::framework::gtk {

namespace {

bool is_frame_document_scheme(std::string_view scheme) {
  // srcdoc, blank, data and blob documents are frames here: a top-level navigation to
  // data: is refused by WebKit itself, and these never leave the page.
  return scheme == "about" || scheme == "data" || scheme == "blob";
}

std::optional<url::Url> request_url(WebKitURIRequest* request) {
  const char* uri = webkit_uri_request_get_uri(request);
  auto parsed = url::Url::parse(uri ? uri : "");
  if (!parsed) return std::nullopt;
  return *parsed;
}

WebKitNavigationAction* action_of(WebKitPolicyDecision* decision) {
  return webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
}

}  // namespace

NavigationPolicy::NavigationPolicy(WebKitWebView* view, const WindowPlan& plan, std::weak_ptr<void> owner)
    : plan_(plan), owner_(std::move(owner)) {
  signals_.emplace_back(view, "load-changed", G_CALLBACK(on_load_changed), this);
  signals_.emplace_back(view, "load-failed", G_CALLBACK(on_load_failed), this);
  signals_.emplace_back(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  signals_.emplace_back(view, "create", G_CALLBACK(on_create), this);
}

bool NavigationPolicy::ask_navigation_hook(const url::Url& target) {
  hook_asked_ = true;
  if (!plan_.on_navigation) return true;
  return plan_.on_navigation(target);
}

void NavigationPolicy::ask_new_window_hook(WebKitNavigationAction* action) {
  auto target = request_url(webkit_navigation_action_get_request(action));
  if (target && plan_.on_new_window) (void)plan_.on_new_window(*target, NewWindowFeatures{});
}

void NavigationPolicy::on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer p) {
  if (load_event == WEBKIT_LOAD_STARTED) static_cast<NavigationPolicy*>(p)->hook_asked_ = false;
}

gboolean NavigationPolicy::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer p) {
  auto* self = static_cast<NavigationPolicy*>(p);
  auto keep = self->owner_.lock();
  if (!keep) return FALSE;
  // A main-frame https navigation that failed before any response still goes to the
  // navigation hook once (the hook may hand it to the system browser). A navigation
  // that was cancelled or refused has nothing to decide.
  if (self->hook_asked_ || !self->plan_.on_navigation || !error) return FALSE;
  if (error->domain == WEBKIT_POLICY_ERROR ||
      (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED))
    return FALSE;
  auto parsed = url::Url::parse(uri ? uri : "");
  if (!parsed || parsed->scheme() != "https") return FALSE;
  // Refused: keep the page that was there instead of WebKit's error page.
  return self->ask_navigation_hook(*parsed) ? FALSE : TRUE;
}

gboolean NavigationPolicy::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer p) {
  auto* self = static_cast<NavigationPolicy*>(p);
  auto keep = self->owner_.lock();
  if (!keep) return FALSE;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      if (!self->plan_.on_navigation) return FALSE;
      auto target = request_url(webkit_navigation_action_get_request(action_of(decision)));
      if (!target) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // WebKit does not say here which frame navigates. An https load is decided when
      // its response tells whether it is the main frame's; frame documents stay the page's.
      if (target->scheme() == "https") {
        self->hook_asked_ = false;
        return FALSE;
      }
      if (is_frame_document_scheme(target->scheme())) return FALSE;
      if (self->ask_navigation_hook(*target)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // A target=_blank link: the hook sees it here, and refusing it here means the
      // create signal never follows, so each request reaches the hook once.
      self->ask_new_window_hook(action_of(decision));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
      if (self->hook_asked_ || !self->plan_.on_navigation) return FALSE;
      auto target = request_url(webkit_response_policy_decision_get_request(response_decision));
      if (!target || target->scheme() != "https") return FALSE;
      if (self->ask_navigation_hook(*target)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* NavigationPolicy::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
  auto* self = static_cast<NavigationPolicy*>(p);
  auto keep = self->owner_.lock();
  if (keep) self->ask_new_window_hook(action);
  return nullptr;  // no window is ever opened for a page
}

}  // namespace tovi::framework::gtk
