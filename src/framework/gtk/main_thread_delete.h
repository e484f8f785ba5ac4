#pragma once

// Shared owners of objects that hold GLib handles. The last reference to such an object
// often drops on another thread (a command's copy ending with its task), while GTK objects
// are released on the main thread only: there the object is deleted at once, elsewhere its
// deletion is posted to the main loop. The loop itself, not the backend that ran it, takes
// the object, so a reference may outlive the application: once no loop runs any more, the
// object waits for the next one on the main thread, or for the end of the process.

#include <glib.h>

#include <memory>
#include <thread>
#include <utility>

#include "framework/gtk/glib_ptr.h"

namespace tovi::framework::gtk {

template <typename T>
class MainThreadDelete {
 public:
  explicit MainThreadDelete(std::thread::id main_thread) : main_thread_(main_thread) {}

  void operator()(T* object) const {
    std::unique_ptr<T> owned(object);
    if (std::this_thread::get_id() == main_thread_) return;
    GSourcePtr source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    // The object is the source's data: GLib frees it as the loop removes the source after
    // its one dispatch, on the loop's thread.
    g_source_set_callback(
        source.get(), [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, owned.release(),
        [](gpointer data) { take_back<T>(data); });
    g_source_attach(source.get(), g_main_context_default());
  }

 private:
  std::thread::id main_thread_;
};

// A T made of args whose last reference, on whichever thread it drops, deletes it on the
// main thread.
template <typename T, typename... Args>
std::shared_ptr<T> make_main_thread_shared(std::thread::id main_thread, Args&&... args) {
  return std::shared_ptr<T>(std::make_unique<T>(std::forward<Args>(args)...).release(),
                            MainThreadDelete<T>(main_thread));
}

}  // namespace tovi::framework::gtk
