// The program's web-process extension, loaded by WebKit into every web process of the
// program's web contexts. It carries the page bridge between the bridge's script world
// and the UI process as user messages.

#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <string>

#include "framework/gtk/gobject_ptr.h"
#include "framework/gtk/web_extension/navigation_guard.h"
#include "framework/gtk/web_extension/protocol.h"

namespace tovi::framework::gtk::extension {
namespace {

WebKitWebExtension* the_extension = nullptr;
WebKitScriptWorld* bridge_world = nullptr;

// A call waiting for the UI's reply: the script's callback.
struct PendingCall {
  GObjectPtr<JSCValue> callback;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  GObjectPtr<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
  std::string text = "0\"the bridge reply was lost\"";
  if (reply) {
    GVariant* parameters = webkit_user_message_get_parameters(reply.get());
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
      text = g_variant_get_string(parameters, nullptr);
  }
  g_clear_error(&error);
  GObjectPtr<JSCValue> ignored(jsc_value_function_call(call->callback.get(), G_TYPE_STRING, text.c_str(), G_TYPE_NONE));
}

// __toviBridgeNative(text, callback): the frame's call goes to the UI process of its page.
void native_call(GPtrArray* arguments, gpointer page_id) {
  if (arguments->len != 2) return;
  auto* text = static_cast<JSCValue*>(g_ptr_array_index(arguments, 0));
  auto* callback = static_cast<JSCValue*>(g_ptr_array_index(arguments, 1));
  if (!jsc_value_is_string(text) || !jsc_value_is_function(callback)) return;
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, GPOINTER_TO_SIZE(page_id));
  if (!page) return;
  char* bytes = jsc_value_to_string(text);
  WebKitUserMessage* message = webkit_user_message_new(call_message, g_variant_new_take_string(bytes));
  auto call = std::make_unique<PendingCall>(PendingCall{GObjectPtr<JSCValue>::ref(callback)});
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call.release());  // on_reply owns it
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  const auto page_id = static_cast<gsize>(webkit_web_page_get_id(page));
  GObjectPtr<JSCValue> function(jsc_value_new_function_variadic(context.get(), native_function,
                                                                G_CALLBACK(native_call), GSIZE_TO_POINTER(page_id),
                                                                nullptr, G_TYPE_NONE));
  jsc_context_set_value(context.get(), native_function, function.get());
}

// A channel message: its delivery script runs in the bridge's world of the top frame.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), deliver_message) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return TRUE;
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  if (!frame) return TRUE;
  GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, bridge_world));
  gsize length = 0;
  const char* script = g_variant_get_string(parameters, &length);
  GObjectPtr<JSCValue> ignored(jsc_context_evaluate(context.get(), script, static_cast<gssize>(length)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace
}  // namespace tovi::framework::gtk::extension

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* data) {
  using namespace tovi::framework::gtk::extension;
  the_extension = extension;
  // The world the UI process names for the bridge's scripts: the same name is the same world.
  bridge_world = webkit_script_world_new_with_name("tovi-bridge");
  // The context gives the rules of its guarded windows.
  install_navigation_guard(extension, const_cast<GVariant*>(data), bridge_world);
  g_signal_connect(bridge_world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
