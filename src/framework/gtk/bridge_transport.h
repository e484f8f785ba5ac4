#pragma once

// The native end of the page bridge in a window: the script message handler in the
// bridge's own world, whose messages become page calls of the application, answered
// through WebKit's script reply. Main thread.

#include <webkit2/webkit2.h>

#include <memory>

#include "framework/document.h"
#include "framework/gtk/signal_connection.h"

namespace tovi::framework::detail {
class AppCore;
}

namespace tovi::framework::gtk {

class GtkBackend;

class BridgeTransport {
 public:
  // Registers the handler in `manager`; calls name their document through `host`.
  BridgeTransport(GtkBackend& backend, WebKitUserContentManager* manager, std::weak_ptr<DocumentHost> host);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);

  GtkBackend& backend_;
  std::weak_ptr<detail::AppCore> core_;
  std::weak_ptr<DocumentHost> host_;
  SignalConnection connection_;
};

}  // namespace tovi::framework::gtk
