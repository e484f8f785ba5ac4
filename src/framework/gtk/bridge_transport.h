#pragma once

// The native end of the page bridge in a window: the program's web-process extension
// sends each call of the bridge's world as a user message, which becomes a page call of
// the application and is answered with a reply message. Main thread.

#include <webkit2/webkit2.h>

#include <memory>

#include "framework/bridge/document.h"
#include "framework/gtk/signal_connection.h"

namespace tovi::framework::detail {
class AppCore;
}

namespace tovi::framework::gtk {

class GtkBackend;

class BridgeTransport {
 public:
  // Takes the calls that reach `view`; calls name their document through `host`.
  BridgeTransport(GtkBackend& backend, WebKitWebView* view, std::weak_ptr<DocumentHost> host);

 private:
  static gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);

  GtkBackend& backend_;
  std::weak_ptr<detail::AppCore> core_;
  std::weak_ptr<DocumentHost> host_;
  SignalConnection connection_;
};

}  // namespace tovi::framework::gtk
