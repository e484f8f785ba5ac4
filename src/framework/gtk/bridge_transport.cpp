#include "framework/gtk/bridge_transport.h"

#include <functional>
#include <string>
#include <utility>

#include "framework/app_core.h"
#include "framework/bridge.h"
#include "framework/gtk/glib_ptr.h"
#include "framework/gtk/gobject_ptr.h"
#include "framework/gtk/gtk_backend.h"

namespace tovi::framework::gtk {

namespace {

// The script reply and its context are main-thread objects; they go there to be used
// and released, whichever thread answers the call.
struct HeldReply {
  ScriptReplyPtr reply;
  GObjectPtr<JSCContext> context;

  void release() {
    reply.reset();
    context.reset();
  }
};

class ReplyResponder final : public InvokeResponder {
 public:
  ReplyResponder(GtkBackend& backend, WebKitScriptMessageReply* reply, JSCContext* context)
      : backend_(backend),
        held_(std::make_shared<HeldReply>(
            HeldReply{ScriptReplyPtr(webkit_script_message_reply_ref(reply)), GObjectPtr<JSCContext>::ref(context)})) {}
  ~ReplyResponder() override {
    if (held_) on_main(std::move(held_), [](HeldReply&) {});
  }

  void respond(bool ok, std::string json_text) override {
    on_main(std::move(held_), [text = encode_bridge_reply(ok, json_text)](HeldReply& held) {
      GObjectPtr<JSCValue> value(jsc_value_new_string(held.context.get(), text.c_str()));
      webkit_script_message_reply_return_value(held.reply.get(), value.get());
    });
  }

 private:
  // Runs fn on the main thread, then releases the reply there. Once the loop has ended
  // nobody listens any more: the references are only dropped.
  void on_main(std::shared_ptr<HeldReply> held, std::function<void(HeldReply&)> fn) {
    if (!held) return;
    if (backend_.is_main_thread()) {
      fn(*held);
      held->release();
    } else if (!backend_.post([held, fn] {
                 fn(*held);
                 held->release();
               })) {
      held->release();
    }
  }

  GtkBackend& backend_;
  std::shared_ptr<HeldReply> held_;
};

}  // namespace

BridgeTransport::BridgeTransport(GtkBackend& backend, WebKitUserContentManager* manager,
                                 std::weak_ptr<DocumentHost> host)
    : backend_(backend), core_(backend.core()), host_(std::move(host)) {
  const std::string world(bridge_world_name());
  const std::string handler(bridge_handler_name());
  connection_ = SignalConnection(manager, ("script-message-with-reply-received::" + handler).c_str(),
                                 G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), world.c_str());
}

gboolean BridgeTransport::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer p) {
  auto* self = static_cast<BridgeTransport*>(p);
  auto host = self->host_.lock();
  auto core = self->core_.lock();
  if (!host || !core || !host->live_window()) return FALSE;
  auto responder = std::make_unique<ReplyResponder>(self->backend_, reply, jsc_value_get_context(value));
  GText text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  auto message = parse_bridge_message(text ? text.get() : "");
  if (!message) {
    responder->respond(false, nlohmann::json(message.error()).dump());
    return TRUE;
  }
  core->handle_page_call(std::move(message->command), std::move(message->args), std::move(message->frame_url),
                         message->top_frame, document_source(self->host_, message->token), std::move(responder));
  return TRUE;
}

}  // namespace tovi::framework::gtk
