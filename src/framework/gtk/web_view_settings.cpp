#include "framework/gtk/web_view_settings.h"

#include "framework/gtk/glib_ptr.h"

namespace tovi::framework::gtk {

namespace {

// The Navigation API (still "testable" in WebKitGTK 2.50, so off by default): the
// navigation guard cancels refused navigations in the page through its navigate event.
void enable_navigation_api(WebKitSettings* settings) {
  FeatureListPtr features(webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") == 0)
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
}

GObjectPtr<WebKitSettings> settings_for(const WindowPlan& plan) {
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), plan.devtools);
  // window.open outside a user gesture reaches the new-window hook like any other (no
  // window is ever opened for a page).
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  // A page restored from the back/forward cache gets no response decision, so an https
  // page would come back without the navigation hook being asked (Back in the page menu).
  webkit_settings_set_enable_page_cache(settings.get(), FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), plan.console_to_stdout);
  if (plan.on_navigation) enable_navigation_api(settings.get());
  if (plan.user_agent) webkit_settings_set_user_agent(settings.get(), plan.user_agent->c_str());
  return settings;
}

}  // namespace

WebKitWebView* new_web_view(const WindowPlan& plan, WebKitWebContext* context, WebKitUserContentManager* manager) {
  auto settings = settings_for(plan);
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
                                      "settings", settings.get(), nullptr));
}

}  // namespace tovi::framework::gtk
