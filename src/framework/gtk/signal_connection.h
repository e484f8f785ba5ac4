#pragma once

// A signal handler that is disconnected when its owner goes: the C++ object a handler
// points at may end while WebKit or GTK still holds the instance that emits. The instance
// is held weakly, so one that went first is simply forgotten.

#include <glib-object.h>

#include <memory>
#include <vector>

namespace tovi::framework::gtk {

class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, const char* signal, GCallback handler, gpointer data)
      : state_(std::make_unique<State>()) {
    g_weak_ref_init(&state_->instance, instance);
    state_->id = g_signal_connect(instance, signal, handler, data);
  }
  SignalConnection(SignalConnection&&) noexcept = default;
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    disconnect();
    state_ = std::move(other.state_);
    return *this;
  }
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    if (!state_) return;
    if (gpointer instance = g_weak_ref_get(&state_->instance)) {
      if (g_signal_handler_is_connected(instance, state_->id)) g_signal_handler_disconnect(instance, state_->id);
      g_object_unref(instance);
    }
    g_weak_ref_clear(&state_->instance);
    state_.reset();
  }

 private:
  // GWeakRef must not move once it is set.
  struct State {
    GWeakRef instance;
    gulong id = 0;
  };
  std::unique_ptr<State> state_;
};

using SignalConnections = std::vector<SignalConnection>;

}  // namespace tovi::framework::gtk
