#include "framework/gtk/web_contexts.h"

#include <fmt/format.h>
#include <glib/gstdio.h>

#include <system_error>

#include "framework/acl.h"
#include "framework/app_core.h"
#include "framework/csp.h"

namespace tovi::framework::gtk {

namespace {

struct SchemeData {
  std::weak_ptr<detail::AppCore> core;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* data = static_cast<SchemeData*>(user_data);
  auto core = data->core.lock();
  if (!core) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  serve_asset_request(*core, request);
}

void finish_plain(WebKitURISchemeRequest* request, int status, std::string_view text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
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
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // With a CSP header present WebKit takes the type from the headers; without
  // Content-Type there, scripts are refused as nosniff.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

tl::expected<WebKitWebContext*, std::string> WebContexts::for_folder(const std::filesystem::path& folder) {
  const std::string key = folder.lexically_normal().string();
  if (auto it = contexts_.find(key); it != contexts_.end()) return it->second.get();

  if (g_mkdir_with_parents(key.c_str(), 0700) != 0) {
    std::error_code ec(errno, std::generic_category());
    return tl::unexpected(fmt::format("cannot create the web view data folder {}: {}", key, ec.message()));
  }
  const std::string cache = (folder / "cache").string();
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", key.c_str(), "base-cache-directory", cache.c_str(),
      nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
  const std::string cookie_file = (folder / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);  // the context keeps it

  const std::string scheme(local_asset_scheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), on_scheme_request, new SchemeData{core_},
      [](gpointer p) { delete static_cast<SchemeData*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  auto [it, inserted] = contexts_.emplace(key, GObjectPtr<WebKitWebContext>(context));
  return it->second.get();
}

}  // namespace tovi::framework::gtk
