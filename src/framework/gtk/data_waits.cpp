#include "framework/gtk/data_waits.h"

#include <fmt/format.h>

#include "framework/gtk/glib_ptr.h"

namespace tovi::framework::gtk {

namespace {

Cookie to_cookie(SoupCookie* c) {
  Cookie out;
  out.name = soup_cookie_get_name(c) ? soup_cookie_get_name(c) : "";
  out.value = soup_cookie_get_value(c) ? soup_cookie_get_value(c) : "";
  if (const char* d = soup_cookie_get_domain(c)) out.domain = d;
  if (const char* p = soup_cookie_get_path(c)) out.path = p;
  out.secure = soup_cookie_get_secure(c) != FALSE;
  out.http_only = soup_cookie_get_http_only(c) != FALSE;
  // A session cookie has no expiry date, and expires_unix then keeps its default.
  if (GDateTime* expires = soup_cookie_get_expires(c)) out.expires_unix = g_date_time_to_unix(expires);
  return out;
}

}  // namespace

void start_clearing_data(WebKitWebsiteDataManager* manager, Answer<bool> answer) {
  webkit_website_data_manager_clear(
      manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto answer = take_back<Answer<bool>>(data);
        GErrorPtr error;
        if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, error.out()))
          (*answer)(true);
        else
          (*answer)(glib_failure("cannot clear the browsing data", error, "unknown"));
      },
      hand_over(std::move(answer)));
}

void start_reading_cookies(WebKitCookieManager* cookies, const std::string& href, Answer<std::vector<Cookie>> answer) {
  webkit_cookie_manager_get_cookies(
      cookies, href.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto answer = take_back<Answer<std::vector<Cookie>>>(data);
        GErrorPtr error;
        CookieList list(webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out()));
        if (error) {
          (*answer)(glib_failure("cannot read the cookies", error));
          return;
        }
        std::vector<Cookie> out;
        for (GList* l = list.get(); l; l = l->next) out.push_back(to_cookie(static_cast<SoupCookie*>(l->data)));
        (*answer)(std::move(out));
      },
      hand_over(std::move(answer)));
}

}  // namespace tovi::framework::gtk
