/*
 * Implements what windows of every backend share: reaching the application through a weak pointer,
 * so that a window does not keep it alive, and the fixed order of a window's end.
 */
#include "framework/window/window.h"

#include <stdexcept>

#include "framework/app/app_core.h"

namespace tovi::framework {

WindowBackend::WindowBackend(std::string label, std::weak_ptr<detail::AppCore> core)
    : label_(std::move(label)), core_(std::move(core)) {}

App WindowBackend::app() const {
  auto core = core_.lock();
  if (!core) throw std::logic_error("the application of this window has ended");
  return App(core);
}

void WindowBackend::emit(WindowEvent& event) {
  // Once the application has ended, the event is silently dropped.
  if (auto core = core_.lock()) core->emit_window_event(Window(shared_from_this()), event);
}

void WindowBackend::destroy() {
  // The atomic exchange lets only the first call through.
  if (gone_.exchange(true)) return;
  // Listeners or the registry may drop the last other reference; this one keeps the object alive
  // through release_impl().
  auto keep = shared_from_this();
  mark_gone_impl();
  end_page_impl();
  WindowEvent event(WindowEventKind::destroyed);
  emit(event);
  if (auto core = core_.lock()) core->unregister_window(label_);
  release_impl();
}

App Window::app() const { return backend_->app(); }

}  // namespace tovi::framework
