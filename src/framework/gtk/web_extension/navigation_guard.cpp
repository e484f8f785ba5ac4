// The web-process half of a window's navigation guard, in the program's web-process
// extension, for the pages whose window gave a rule. Two layers:
//
// - In the page: the guard's script (in an isolated world of the top frame) asks
//   __toviNavigationRefuses about each cancelable top-level navigation; one the rule
//   refuses is cancelled there, before any load starts, and its URL goes to the UI process
//   as a user message. The page keeps its requests in flight and its state.
// - Before a request is sent, for what the page cannot cancel (a redirect, a navigation
//   from a cross-origin frame, a traversal, a load the UI started): a main-frame document
//   request the rule refuses is rewritten to the UI process's private scheme, which asks
//   the window's navigation hook, and a refused redirect hop is not sent at all. Nothing
//   reaches the other site; the rewrite ends the page's requests in flight, hence the
//   first layer.
//
// The rule is the whole rule of the window's hook, so the UI's hook stays the one decision.

#include "framework/gtk/web_extension/navigation_guard.h"

#include <memory>
#include <string>
#include <string_view>

#include "framework/gtk/web_extension/guard_data.h"
#include "framework/gtk/web_extension/protocol.h"

namespace tovi::framework::gtk::extension {

namespace {

// The extension sees only WebKit's web-process headers, so it has owners of its own.
struct GFreeDeleter {
  void operator()(char* p) const { g_free(p); }
};
struct UnrefDeleter {
  void operator()(gpointer p) const { g_object_unref(p); }
};

WebKitWebExtension* the_extension = nullptr;
GuardData& guard() {
  static GuardData instance;
  return instance;
}

const NavigationRule* rule_of(WebKitWebPage* page) {
  auto it = guard().rules.find(webkit_web_page_get_id(page));
  return it == guard().rules.end() ? nullptr : &it->second;
}

const char* header(WebKitURIRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  return headers ? soup_message_headers_get_one(headers, name) : nullptr;
}

// The URL goes to the page's window, whose hook decides it (and may hand it to the system
// browser). The message may be lost when the page's process has just been swapped in.
void hand_to_window(WebKitWebPage* page, const char* uri) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(refused_message, g_variant_new_string(uri)),
                                       nullptr, nullptr, nullptr);
}

// A main-frame document load: WebCore stamps "Sec-Fetch-Dest: document" on it (frames say
// "iframe"), but only for https and loopback URLs. Without the header it is the request
// for the page's own (provisional) URI, or a redirect from it.
bool is_main_document(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected_response) {
  if (const char* dest = header(request, "Sec-Fetch-Dest")) return std::string_view(dest) == "document";
  const char* page_uri = webkit_web_page_get_uri(page);
  const char* uri = redirected_response ? webkit_uri_response_get_uri(redirected_response)
                                        : webkit_uri_request_get_uri(request);
  return uri && page_uri && std::string_view(uri) == page_uri;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected_response,
                         gpointer) {
  const NavigationRule* rule = rule_of(page);
  const char* uri = webkit_uri_request_get_uri(request);
  // Every request of the page comes here: the cheap test first.
  if (!rule || !uri || !is_main_document(page, request, redirected_response)) return FALSE;
  if (rule->allows(std::string_view(uri))) return FALSE;
  const std::string& scheme = guard().scheme;
  if (std::string_view(uri).starts_with(scheme + ":")) return FALSE;
  if (redirected_response) {
    // A redirect cannot be rewritten to a custom scheme, but TRUE ends it cleanly. The UI
    // process decided a hop that carries the header at its navigation action already.
    if (!header(request, "Sec-Fetch-Dest")) hand_to_window(page, uri);
    return TRUE;
  }
  std::unique_ptr<char, GFreeDeleter> escaped(g_uri_escape_string(uri, nullptr, FALSE));
  std::string target = scheme + ":" + escaped.get();
  // Never TRUE here: cancelling the first request of a main-frame load commits about:blank.
  webkit_uri_request_set_uri(request, target.c_str());
  return FALSE;
}

// __toviNavigationRefuses(url): true when the rule refuses it; the URL then goes to the window.
gboolean refuses(const char* uri, gpointer page_id) {
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, GPOINTER_TO_SIZE(page_id));
  const NavigationRule* rule = page ? rule_of(page) : nullptr;
  if (!rule || !uri || rule->allows(std::string_view(uri))) return FALSE;
  hand_to_window(page, uri);
  return TRUE;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame) || !rule_of(page)) return;
  std::unique_ptr<JSCContext, UnrefDeleter> context(webkit_frame_get_js_context_for_script_world(frame, world));
  const auto page_id = static_cast<gsize>(webkit_web_page_get_id(page));
  std::unique_ptr<JSCValue, UnrefDeleter> function(jsc_value_new_function(
      context.get(), guard_function, G_CALLBACK(refuses), GSIZE_TO_POINTER(page_id), nullptr, G_TYPE_BOOLEAN, 1,
      G_TYPE_STRING));
  jsc_context_set_value(context.get(), guard_function, function.get());
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  if (rule_of(page)) g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

void install_navigation_guard(WebKitWebExtension* extension, GVariant* data, WebKitScriptWorld* bridge_world) {
  auto decoded = decode_guard_data(data);
  if (!decoded || decoded->rules.empty()) return;
  guard() = std::move(*decoded);
  the_extension = extension;
  // Kept for the life of the process, like the bridge's world.
  WebKitScriptWorld* own_world = webkit_script_world_new_with_name(guard_world);
  for (WebKitScriptWorld* world : {bridge_world, own_world})
    g_signal_connect(world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}

}  // namespace tovi::framework::gtk::extension
