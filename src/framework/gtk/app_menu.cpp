/*
 * Builds a GTK menu bar from a Menu and carries out its entries on one window. build_menu_bar
 * makes the widgets, takes each entry's text and shortcut from labels_for, and connects it to
 * run_item with its own ItemData. A click and a shortcut both raise "activate", so they take the
 * same path through run_item. Editing entries go to the web view, the others to the window or the
 * application.
 */
#include "framework/gtk/app_menu.h"

#include <string>

#include "framework/gtk/glib_ptr.h"
#include "framework/gtk/gobject_ptr.h"
#include "framework/gtk/gtk_window.h"

namespace tovi::framework::gtk {

namespace {

// What one entry needs when it is activated, copied per entry. The window is weak so that a menu
// entry doesn't keep its own window alive.
struct ItemData {
  std::weak_ptr<GtkWindowBackend> window;
  PredefinedItem item;
  AboutInfo about;
};

void run_item(GtkMenuItem*, gpointer user_data) {
  auto* data = static_cast<ItemData*>(user_data);
  auto window = data->window.lock();
  // The backend object can outlive its GTK window, so both are checked; an activation after that
  // does nothing.
  if (!window || !window->gtk_window()) return;
  WebKitWebView* view = window->web_view();
  switch (data->item) {
    case PredefinedItem::close_window:
      (void)window->close();
      break;
    case PredefinedItem::quit:
      window->app().exit(0);
      break;
    case PredefinedItem::undo:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case PredefinedItem::redo:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
      break;
    case PredefinedItem::cut:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case PredefinedItem::copy:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case PredefinedItem::paste:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case PredefinedItem::select_all:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case PredefinedItem::minimize:
      gtk_window_iconify(window->gtk_window());
      break;
    case PredefinedItem::maximize:
      (void)window->toggle_maximize();
      break;
    case PredefinedItem::about: {
      GtkWidget* dialog = gtk_about_dialog_new();
      gtk_window_set_transient_for(GTK_WINDOW(dialog), window->gtk_window());
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), data->about.name.c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), data->about.version.c_str());
      // The dialog is shown without a nested loop, so run_item returns at once and the dialog has
      // to destroy itself on any response, including being closed.
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
      break;
    }
    // build_menu_bar connects no handler to separators; the case only completes the switch.
    case PredefinedItem::separator:
      break;
  }
}

// The text isn't owned: it points to a literal or into the caller's string. A key of 0 means no
// shortcut.
struct Labels {
  const char* text;
  guint key;
  GdkModifierType mods;
};

// about_text is storage lent by the caller for the one label built at run time: the name "Notes"
// gives "About Notes". It must outlive the use of the returned text.
Labels labels_for(PredefinedItem item, const AboutInfo& about, std::string& about_text) {
  const auto ctrl = GDK_CONTROL_MASK;
  switch (item) {
    case PredefinedItem::close_window: return {"Close Window", GDK_KEY_w, ctrl};
    case PredefinedItem::quit: return {"Quit", GDK_KEY_q, ctrl};
    case PredefinedItem::undo: return {"Undo", GDK_KEY_z, ctrl};
    // Shares its key with Undo; the added Shift alone tells the two apart.
    case PredefinedItem::redo: return {"Redo", GDK_KEY_z, GdkModifierType(ctrl | GDK_SHIFT_MASK)};
    case PredefinedItem::cut: return {"Cut", GDK_KEY_x, ctrl};
    case PredefinedItem::copy: return {"Copy", GDK_KEY_c, ctrl};
    case PredefinedItem::paste: return {"Paste", GDK_KEY_v, ctrl};
    case PredefinedItem::select_all: return {"Select All", GDK_KEY_a, ctrl};
    case PredefinedItem::minimize: return {"Minimize", GDK_KEY_m, ctrl};
    case PredefinedItem::maximize: return {"Maximize", 0, GdkModifierType(0)};
    case PredefinedItem::about:
      about_text = "About " + about.name;
      return {about_text.c_str(), 0, GdkModifierType(0)};
    case PredefinedItem::separator: break;
  }
  return {"", 0, GdkModifierType(0)};
}

}  // namespace

// The GTK window must already exist, since the shortcuts are attached to it at once. The returned
// bar isn't placed anywhere yet: the caller puts it into a container. A menu without submenus
// gives an empty bar.
GtkWidget* build_menu_bar(const Menu& menu, const std::shared_ptr<GtkWindowBackend>& window) {
  GtkWidget* bar = gtk_menu_bar_new();
  // The window holds the group; so do the menus that take their shortcuts from it.
  GObjectPtr<GtkAccelGroup> accels(gtk_accel_group_new());
  gtk_window_add_accel_group(window->gtk_window(), accels.get());
  for (const Submenu& sub : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accels.get());
    for (PredefinedItem item : sub.items) {
      // Handled before labels_for, which would give a separator an empty label.
      if (item == PredefinedItem::separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        continue;
      }
      std::string about_text;
      Labels l = labels_for(item, menu.about, about_text);
      // GTK copies the label, so about_text may go out of scope at the end of this pass.
      GtkWidget* entry = gtk_menu_item_new_with_label(l.text);
      // Maximize and About have key 0 and get no shortcut. GTK_ACCEL_VISIBLE shows the shortcut
      // beside the label.
      if (l.key != 0) gtk_widget_add_accelerator(entry, "activate", accels.get(), l.key, l.mods, GTK_ACCEL_VISIBLE);
      // The ItemData lives as long as the signal connection: GLib calls the lambda when the
      // closure is released, for instance when the entry is destroyed, and that takes the data
      // back.
      g_signal_connect_data(entry, "activate", G_CALLBACK(run_item), hand_over(ItemData{window, item, menu.about}),
                            [](gpointer p, GClosure*) { take_back<ItemData>(p); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace tovi::framework::gtk
