#include "framework/gtk/navigation_policy.h"

#include <string>

#include "framework/gtk/glib_ptr.h"
#include "framework/gtk/web_extension/protocol.h"

namespace tovi::framework::gtk {

namespace {

// Loads whose frame WebKit tells only at their response: network loads, and documents
// that never leave the page (srcdoc, blank, data, blob), which are mostly frames.
bool is_page_document_scheme(std::string_view scheme) {
  return scheme == "about" || scheme == "data" || scheme == "blob";
}

bool is_decided_at_response(std::string_view scheme) {
  return scheme == "https" || scheme == "http" || is_page_document_scheme(scheme);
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

// A redirect of the main frame's document: it carries the header the guard goes by, and is
// decided at its navigation action, before it is sent (a redirect cannot be rewritten).
bool is_main_document_redirect(WebKitNavigationAction* action) {
  if (!webkit_navigation_action_is_redirect(action)) return false;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(webkit_navigation_action_get_request(action));
  const char* dest = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  return dest && std::string_view(dest) == "document";
}

}  // namespace

bool is_refused_navigation_uri(const char* uri) {
  if (!uri) return false;
  std::string_view text(uri);
  return text.size() > refused_navigation_scheme.size() && text.substr(0, refused_navigation_scheme.size()) == refused_navigation_scheme &&
         text[refused_navigation_scheme.size()] == ':';
}

NavigationPolicy::NavigationPolicy(WebKitWebView* view, const WindowPlan& plan, std::weak_ptr<void> owner)
    : plan_(plan), owner_(std::move(owner)) {
  signals_.emplace_back(view, "load-changed", G_CALLBACK(on_load_changed), this);
  signals_.emplace_back(view, "load-failed", G_CALLBACK(on_load_failed), this);
  signals_.emplace_back(view, "notify::uri", G_CALLBACK(on_uri_changed), this);
  signals_.emplace_back(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  signals_.emplace_back(view, "create", G_CALLBACK(on_create), this);
  if (plan.guarded_navigation)
    signals_.emplace_back(view, "user-message-received", G_CALLBACK(on_user_message), this);
}

void NavigationPolicy::decide_refused(const char* uri) {
  auto keep = owner_.lock();
  if (!keep || !is_refused_navigation_uri(uri)) return;
  GText carried(g_uri_unescape_string(uri + refused_navigation_scheme.size() + 1, nullptr));
  auto target = url::Url::parse(carried ? carried.get() : "");
  // The guard leaves every URL the hook may allow to the window, so the hook refuses
  // these; one it allowed all the same stays where it is rather than going round again.
  if (target) (void)ask_navigation_hook(*target);
}

gboolean NavigationPolicy::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer p) {
  if (g_strcmp0(webkit_user_message_get_name(message), extension::refused_message) != 0) return FALSE;
  auto* self = static_cast<NavigationPolicy*>(p);
  auto keep = self->owner_.lock();
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!keep || !parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return TRUE;
  // Stopped in the web process before anything started: only the hook's hand-off is left
  // (an allowed one stays where it is, as for the private scheme). It is no decision about
  // the main frame's load in progress, if there is one.
  auto target = url::Url::parse(g_variant_get_string(parameters, nullptr));
  if (target && self->plan_.on_navigation) (void)self->plan_.on_navigation(*target);
  return TRUE;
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

void NavigationPolicy::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer p) {
  auto* self = static_cast<NavigationPolicy*>(p);
  if (load_event == WEBKIT_LOAD_STARTED) {
    self->hook_asked_ = false;
    self->refused_document_.clear();
  } else if (load_event == WEBKIT_LOAD_COMMITTED && !self->refused_document_.empty()) {
    // Too quick to stop: the page it replaced comes back.
    if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
  }
}

bool NavigationPolicy::hides(const char* uri) const {
  return is_refused_navigation_uri(uri) || (uri && !refused_document_.empty() && refused_document_ == uri);
}

void NavigationPolicy::on_uri_changed(GObject* object, GParamSpec*, gpointer p) {
  auto* self = static_cast<NavigationPolicy*>(p);
  auto keep = self->owner_.lock();
  if (!keep || self->hook_asked_ || !self->plan_.on_navigation) return;
  // The view shows the URI of the main frame's provisional load. A document that never
  // leaves the page may have no response to decide at (about:blank has none), and WebKit
  // does not tell frames apart at its navigation action: it is decided here, and stopped
  // (or, when it commits before the stop arrives, undone) if the hook refuses it.
  auto* view = WEBKIT_WEB_VIEW(object);
  const char* uri = webkit_web_view_get_uri(view);
  auto target = url::Url::parse(uri ? uri : "");
  if (!target || !is_page_document_scheme(target->scheme())) return;
  if (self->ask_navigation_hook(*target)) return;
  self->refused_document_ = uri;
  webkit_web_view_stop_loading(view);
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

gboolean NavigationPolicy::decide_navigation_action(WebKitPolicyDecision* decision) {
  if (!plan_.on_navigation) return FALSE;
  WebKitNavigationAction* action = action_of(decision);
  auto target = request_url(webkit_navigation_action_get_request(action));
  // A page that names the private scheme itself gets nothing from it.
  if (!target || target->scheme() == refused_navigation_scheme) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // WebKit does not say here which frame navigates: these are decided when their response
  // (or, with the guard, the web process) tells it is the main frame's.
  if (is_decided_at_response(target->scheme()) && !(plan_.guarded_navigation && is_main_document_redirect(action))) {
    hook_asked_ = false;
    return FALSE;
  }
  if (ask_navigation_hook(*target)) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean NavigationPolicy::decide_response(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
  if (hook_asked_ || !plan_.on_navigation) return FALSE;
  auto target = request_url(webkit_response_policy_decision_get_request(decision));
  if (!target || !is_decided_at_response(target->scheme())) return FALSE;
  if (ask_navigation_hook(*target)) return FALSE;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

gboolean NavigationPolicy::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer p) {
  auto* self = static_cast<NavigationPolicy*>(p);
  auto keep = self->owner_.lock();
  if (!keep) return FALSE;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      return self->decide_navigation_action(decision);
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // A target=_blank link: the hook sees it here, and refusing it here means the
      // create signal never follows, so each request reaches the hook once.
      self->ask_new_window_hook(action_of(decision));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      return self->decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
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

