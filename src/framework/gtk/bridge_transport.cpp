#include "framework/gtk/bridge_transport.h"

#include <functional>
#include <string>
#include <utility>

#include "framework/app/app_core.h"
#include "framework/bridge/bridge.h"
#include "framework/gtk/glib_ptr.h"
#include "framework/gtk/gobject_ptr.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/web_extension/protocol.h"

namespace tovi::framework::gtk {

namespace {

// The call's message is a main-thread object; it goes there to be answered and released,
// whichever thread answers the call.
struct HeldMessage {
  GObjectPtr<WebKitUserMessage> message;
};

class ReplyResponder final : public PageCallResponder {
 public:
  ReplyResponder(GtkBackend& backend, WebKitUserMessage* message)
      : backend_(backend), held_(std::make_shared<HeldMessage>(HeldMessage{GObjectPtr<WebKitUserMessage>::ref(message)})) {}
  // A responder dropped without an answer still releases the message on the main thread; after
  // respond has run, held_ is empty and nothing is left to do.
  ~ReplyResponder() override {
    if (held_) on_main(std::move(held_), [](HeldMessage&) {});
  }

  void respond(bool ok, std::string json_text) override {
    // Moving held_ out spends the responder: a second respond passes a null pointer and on_main
    // returns at once.
    on_main(std::move(held_), [text = encode_bridge_reply(ok, json_text)](HeldMessage& held) {
      webkit_user_message_send_reply(held.message.get(),
                                     webkit_user_message_new(extension::call_message, g_variant_new_string(text.c_str())));
    });
  }

 private:
  // Runs fn on the main thread, then releases the message there. Once the loop has ended
  // nobody listens any more: the reference is only dropped.
  void on_main(std::shared_ptr<HeldMessage> held, std::function<void(HeldMessage&)> fn) {
    if (!held) return;
    if (backend_.is_main_thread()) {
      fn(*held);
      held->message.reset();
    } else if (!backend_.post([held, fn] {
                 fn(*held);
                 // Reset here rather than by the last copy of held, which may be dropped on the
                 // calling thread.
                 held->message.reset();
               })) {
      held->message.reset();
    }
  }

  GtkBackend& backend_;
  std::shared_ptr<HeldMessage> held_;
};

}  // namespace

BridgeTransport::BridgeTransport(GtkBackend& backend, WebKitWebView* view, std::weak_ptr<DocumentHost> host)
    : backend_(backend), core_(backend.core()), host_(std::move(host)) {
  // The handler gets the raw this, so the transport must stay at its address as long as the
  // connection lives.
  connection_ = SignalConnection(view, "user-message-received", G_CALLBACK(on_message), this);
}

gboolean BridgeTransport::on_message(WebKitWebView*, WebKitUserMessage* message, gpointer p) {
  if (g_strcmp0(webkit_user_message_get_name(message), extension::call_message) != 0) return FALSE;
  auto* self = static_cast<BridgeTransport*>(p);
  auto host = self->host_.lock();
  auto core = self->core_.lock();
  if (!host || !core || !host->live_window()) return FALSE;
  auto responder = std::make_unique<ReplyResponder>(self->backend_, message);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  const char* text =
      parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING) ? g_variant_get_string(parameters, nullptr)
                                                                            : "";
  auto parsed = parse_bridge_message(text);
  if (!parsed) {
    responder->respond(false, nlohmann::json(to_message(parsed.error())).dump());
    return TRUE;
  }
  core->handle_page_call(std::move(parsed->command), std::move(parsed->args), std::move(parsed->frame_url),
                         parsed->top_frame, document_source(self->host_, parsed->token), std::move(responder));
  return TRUE;
}

}  // namespace tovi::framework::gtk
