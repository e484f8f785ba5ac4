#pragma once

// The toplevel around a web view, as the window's plan describes it, and the window
// manager requests the page can make. Main thread.

#include <gtk/gtk.h>

#include <string>

#include <tl/expected.hpp>

#include "framework/error.h"
#include "framework/window/window_builder.h"

namespace tovi::framework::gtk {

// A new toplevel (owned by GTK until it is destroyed) with the plan's title, sizes,
// position, decorations and states, labelled for the dialogs that look for their parent.
GtkWindow* new_window_chrome(const WindowPlan& plan);

// Raises and focuses the window, with a timestamp the window manager accepts.
void present_window(GtkWindow* window);

// Starts moving the window with the pointer, as a title bar drag would.
Result<void> begin_move_drag(GtkWindow* window);

}  // namespace tovi::framework::gtk
