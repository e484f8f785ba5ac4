#include "framework/gtk/window_chrome.h"

#include <gdk/gdkx.h>

#include "framework/desktop/dialog.h"

namespace tovi::framework::gtk {

namespace {

// GTK reads only the geometry fields whose hint bit is set, so an absent limit can stay zero. With
// only a 400.9 by 300 minimum, the fields become 400 and 300 and the zero maximum is ignored.
void set_size_limits(GtkWindow* window, const WindowPlan& plan) {
  if (!plan.min_inner_size && !plan.max_inner_size) return;
  GdkGeometry geometry{};
  int hints = 0;
  if (plan.min_inner_size) {
    geometry.min_width = static_cast<int>(plan.min_inner_size->width);
    geometry.min_height = static_cast<int>(plan.min_inner_size->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (plan.max_inner_size) {
    geometry.max_width = static_cast<int>(plan.max_inner_size->width);
    geometry.max_height = static_cast<int>(plan.max_inner_size->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(hints));
}

}  // namespace

GtkWindow* new_window_chrome(const WindowPlan& plan) {
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // The window keeps its own copy of the label; GLib frees it with the window.
  g_object_set_data_full(G_OBJECT(window), window_label_data_key, g_strdup(plan.label.c_str()), g_free);
  gtk_window_set_title(window, plan.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(plan.inner_size.width), static_cast<int>(plan.inner_size.height));
  set_size_limits(window, plan);
  // An explicit position wins over centering when the plan has both.
  if (plan.position) gtk_window_move(window, static_cast<int>(plan.position->first), static_cast<int>(plan.position->second));
  else if (plan.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, plan.resizable);
  gtk_window_set_deletable(window, plan.closable);
  gtk_window_set_decorated(window, plan.decorations);
  gtk_window_set_keep_above(window, plan.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, plan.skip_taskbar);
  gtk_window_set_focus_on_map(window, plan.focused);
  if (plan.maximized) gtk_window_maximize(window);
  if (plan.fullscreen) gtk_window_fullscreen(window);
  return window;
}

void present_window(GtkWindow* window) {
  guint32 time = gtk_get_current_event_time();
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  // Outside an event GTK has no time to give, and the window manager would take the
  // request for an old one and refuse the focus.
  if (time == GDK_CURRENT_TIME && gdk_window && GDK_IS_X11_WINDOW(gdk_window))
    time = gdk_x11_get_server_time(gdk_window);
  gtk_window_present_with_time(window, time);
}

Result<void> begin_move_drag(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail(ErrorCode::failed, "no pointer to drag with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 is assumed to be held, and x and y are root window coordinates, as GTK expects here.
  gtk_window_begin_move_drag(window, 1, x, y, gtk_get_current_event_time());
  return {};
}

}  // namespace tovi::framework::gtk
