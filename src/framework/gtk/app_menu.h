#pragma once

// The application menu as a GtkMenuBar for one window. Main thread.

#include <gtk/gtk.h>

#include <memory>

#include "framework/desktop/menu.h"

namespace tovi::framework::gtk {

class GtkWindowBackend;

GtkWidget* build_menu_bar(const Menu& menu, const std::shared_ptr<GtkWindowBackend>& window);

}  // namespace tovi::framework::gtk
