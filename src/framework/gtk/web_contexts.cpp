#include "framework/gtk/web_contexts.h"

#include <fmt/format.h>
#include <glib/gstdio.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "framework/app/app_core.h"
#include "framework/config/acl.h"
#include "framework/config/csp.h"
#include "framework/gtk/glib_ptr.h"
#include "framework/gtk/gtk_window.h"
#include "framework/gtk/guard_rules.h"
#include "framework/gtk/navigation_policy.h"

namespace tovi::framework::gtk {

namespace {

struct SchemeData {
  std::weak_ptr<detail::AppCore> core;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* data = static_cast<SchemeData*>(user_data);
  auto core = data->core.lock();
  if (!core) {
    auto error = GErrorPtr::literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  serve_asset_request(*core, request);
}

// Answers a request with `body` (a byte sequence GLib holds), its status and headers.
// With a CSP header present WebKit takes the type from the headers; without Content-Type
// there, scripts are refused as nosniff.
void finish(WebKitURISchemeRequest* request, int status, GBytesPtr body, const std::string& content_type,
            const std::optional<std::string>& csp = std::nullopt) {
  const auto size = static_cast<gint64>(g_bytes_get_size(body.get()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  SoupHeadersPtr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Content-Type", content_type.c_str());
  if (csp) soup_message_headers_append(headers.get(), "Content-Security-Policy", csp->c_str());
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_plain(WebKitURISchemeRequest* request, int status, std::string_view text) {
  finish(request, status, GBytesPtr(g_bytes_new(text.data(), text.size())), "text/plain; charset=utf-8");
}

// A main-frame load the guard kept from leaving: the window's hook decides it (and may
// hand it to the system browser); the load itself ends as cancelled, so the page stays
// with no error page and no history entry.
void on_refused_navigation(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* data = static_cast<SchemeData*>(user_data);
  if (auto core = data->core.lock()) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    for (auto& window : core->all_windows()) {
      auto* gtk_window = dynamic_cast<GtkWindowBackend*>(window.get());
      if (gtk_window && gtk_window->web_view() == view && uri) gtk_window->decide_refused_navigation(uri);
    }
  }
  auto error = GErrorPtr::literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, "Load cancelled");
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Where the program's web-process extension lies: lib/tovi-bot/web-extensions beside the
// installed program's bin/ folder; a program run from the build tree (tests, probes, a
// copy of the program) uses the build's folder.
std::string web_extension_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto installed = exe.parent_path().parent_path() / "lib" / "tovi-bot" / "web-extensions";
    if (std::filesystem::exists(installed / "libtovi-web-extension.so", ec)) return installed.string();
  }
  return TOVI_WEB_EXTENSION_BUILD_DIR;
}

}  // namespace

void serve_asset_request(const detail::AppCore& core, WebKitURISchemeRequest* request) {
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  auto uri = url::Url::parse(uri_text ? uri_text : "");
  if (!uri || uri->host() != local_asset_host) {
    finish_plain(request, 404, "not found");
    return;
  }
  auto asset = load_asset(core.context(), uri->path());
  if (!asset) {
    finish_plain(request, 404, "not found");
    return;
  }
  // GLib reads the asset's own bytes, and frees them through the string's owner.
  auto body = std::make_unique<std::string>(std::move(asset->body));
  const std::string& bytes = *body;
  GBytesPtr owned(g_bytes_new_with_free_func(bytes.data(), bytes.size(),
                                             [](gpointer p) { take_back<std::string>(p); }, body.release()));
  finish(request, 200, std::move(owned), asset->content_type, asset->csp);
}

Result<WebKitWebContext*> WebContexts::for_folder(const std::filesystem::path& folder) {
  const std::string key = folder.lexically_normal().string();
  if (auto it = contexts_.find(key); it != contexts_.end()) return it->second.get();

  if (auto sandbox = sandbox_.result(); !sandbox) {
    auto core = core_.lock();
    if (core && !std::exchange(told_no_sandbox_, true))
      tell_web_sandbox_unavailable(core->context().config.product_name, sandbox.error().message);
    return fail(ErrorCode::failed, "web content cannot run in WebKit's sandbox here: " + sandbox.error().message);
  }
  if (g_mkdir_with_parents(key.c_str(), 0700) != 0) {
    std::error_code ec(errno, std::generic_category());
    return fail(ErrorCode::failed, fmt::format("cannot create the web view data folder {}: {}", key, ec.message()));
  }
  const std::string cache = (folder / "cache").string();
  GObjectPtr<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", key.c_str(), "base-cache-directory", cache.c_str(),
      nullptr)));
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));
  // Before the first web process starts. WebKit mounts the extensions folder into the
  // sandbox itself, read-only; the extension carries the page bridge.
  webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  const std::string extensions = web_extension_dir();
  webkit_web_context_set_web_extensions_directory(context.get(), extensions.c_str());
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager.get());
  const std::string cookie_file = (folder / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  const std::string scheme(local_asset_scheme);
  webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), on_scheme_request,
                                         hand_over(SchemeData{core_}), [](gpointer p) { take_back<SchemeData>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // Guarded web views may be in any context.
  attach_guard_rules(context.get());
  const std::string refused(refused_navigation_scheme);
  webkit_web_context_register_uri_scheme(context.get(), refused.c_str(), on_refused_navigation,
                                         hand_over(SchemeData{core_}), [](gpointer p) { take_back<SchemeData>(p); });

  auto [it, inserted] = contexts_.emplace(key, std::move(context));
  return it->second.get();
}

}  // namespace tovi::framework::gtk
