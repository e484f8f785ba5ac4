// The web-process half of a window's navigation guard, in the program's web-process
// extension, active in the web processes of a web context that has a navigation rule. A main-frame document request
// whose URL the rule does not leave to the window is rewritten, before it is sent, to the
// private scheme of the UI process, which asks the window's navigation hook: nothing
// reaches the other site, the page stays and gets no history entry or error page.
//
// Initialization data "(sas)": the private scheme, and the URL prefixes left to the
// window (decided there as any load). The UI process's hook stays the one decision.

#include "framework/gtk/web_extension/navigation_guard.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::framework::gtk::extension {

namespace {

// The extension sees only WebKit's web-process headers, so it has owners of its own.
struct GFreeDeleter {
  void operator()(char* p) const { g_free(p); }
};
struct IterDeleter {
  void operator()(GVariantIter* p) const { g_variant_iter_free(p); }
};

struct Rule {
  std::string scheme;
  std::vector<std::string> left_to_window;
};

Rule& rule() {
  static Rule instance;
  return instance;
}

bool left_to_window(std::string_view uri) {
  for (const auto& prefix : rule().left_to_window)
    if (uri.substr(0, prefix.size()) == prefix) return true;
  return false;
}

// A main-frame document load: WebCore stamps "Sec-Fetch-Dest: document" on it (frames say
// "iframe"), but only for https and loopback URLs; without the header, it is the request
// for the page's own (provisional) URI.
bool is_main_document(WebKitWebPage* page, WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* dest = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  if (dest) return std::string_view(dest) == "document";
  const char* uri = webkit_uri_request_get_uri(request);
  const char* page_uri = webkit_web_page_get_uri(page);
  return uri && page_uri && std::string_view(uri) == page_uri;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected_response,
                         gpointer) {
  // A redirect cannot be rewritten to a custom scheme; the UI process decides redirects of
  // the main frame at their navigation action, before the request is sent.
  if (redirected_response) return FALSE;
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || left_to_window(uri) || !is_main_document(page, request)) return FALSE;
  if (std::string_view(uri).substr(0, rule().scheme.size() + 1) == rule().scheme + ":") return FALSE;
  std::unique_ptr<char, GFreeDeleter> escaped(g_uri_escape_string(uri, nullptr, FALSE));
  std::string target = rule().scheme + ":" + escaped.get();
  // Never TRUE here: cancelling the first request of a main-frame load commits about:blank.
  webkit_uri_request_set_uri(request, target.c_str());
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

void install_navigation_guard(WebKitWebExtension* extension, GVariant* data) {
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(sas)"))) return;
  const char* scheme = nullptr;
  GVariantIter* iter = nullptr;
  g_variant_get(data, "(&sas)", &scheme, &iter);
  std::unique_ptr<GVariantIter, IterDeleter> prefixes(iter);
  rule().scheme = scheme;
  const char* prefix = nullptr;
  while (g_variant_iter_loop(prefixes.get(), "&s", &prefix)) rule().left_to_window.emplace_back(prefix);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}

}  // namespace tovi::framework::gtk::extension
