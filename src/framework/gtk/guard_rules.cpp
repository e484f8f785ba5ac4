#include "framework/gtk/guard_rules.h"

#include <string>

#include "framework/gtk/glib_ptr.h"
#include "framework/gtk/navigation_policy.h"
#include "framework/gtk/web_extension/guard_data.h"

namespace tovi::framework::gtk {

namespace {

constexpr const char* data_key = "tovi-guard-rules";

extension::GuardData* rules_of(WebKitWebContext* context) {
  return static_cast<extension::GuardData*>(g_object_get_data(G_OBJECT(context), data_key));
}

void on_initialize_extensions(WebKitWebContext* context, gpointer) {
  if (auto* data = rules_of(context))
    webkit_web_context_set_web_extensions_initialization_user_data(context, extension::encode_guard_data(*data));
}

}  // namespace

void attach_guard_rules(WebKitWebContext* context) {
  if (rules_of(context)) return;
  extension::GuardData data;
  data.scheme = std::string(refused_navigation_scheme);
  g_object_set_data_full(G_OBJECT(context), data_key, hand_over(std::move(data)),
                         [](gpointer p) { take_back<extension::GuardData>(p); });
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_extensions), nullptr);
}

void add_guard_rule(WebKitWebView* view, NavigationRule rule) {
  if (auto* data = rules_of(webkit_web_view_get_context(view)))
    data->rules.insert_or_assign(webkit_web_view_get_page_id(view), std::move(rule));
}

void remove_guard_rule(WebKitWebView* view) {
  if (auto* data = rules_of(webkit_web_view_get_context(view))) data->rules.erase(webkit_web_view_get_page_id(view));
}

}  // namespace tovi::framework::gtk
