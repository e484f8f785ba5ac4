#include "framework/gtk/tray_icon.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "framework/gtk/glib_ptr.h"
#include "framework/gtk/gobject_ptr.h"
#include "url/ascii.h"

namespace tovi::framework::gtk {

namespace fs = std::filesystem;

namespace {

struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};

std::string lower(std::string_view text) { return url::ascii_lowercase(text); }

std::optional<guint> parse_key(std::string_view token) {
  std::string name = lower(token);
  auto alnum = [](char c) -> std::optional<guint> {
    if (c >= 'a' && c <= 'z') return GDK_KEY_a + (c - 'a');
    if (c >= '0' && c <= '9') return GDK_KEY_0 + (c - '0');
    return std::nullopt;
  };
  if (name.size() == 1) return alnum(name[0]);
  if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z') return alnum(name[3]);
  if (name.size() == 6 && name.starts_with("digit") && name[5] >= '0' && name[5] <= '9') return alnum(name[5]);
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + guint(n - 1);
    return std::nullopt;
  }
  static const std::map<std::string, guint> named = {
      {"enter", GDK_KEY_Return},   {"return", GDK_KEY_Return},    {"escape", GDK_KEY_Escape},
      {"esc", GDK_KEY_Escape},     {"space", GDK_KEY_space},      {"tab", GDK_KEY_Tab},
      {"backspace", GDK_KEY_BackSpace}, {"delete", GDK_KEY_Delete}, {"insert", GDK_KEY_Insert},
      {"home", GDK_KEY_Home},      {"end", GDK_KEY_End},          {"pageup", GDK_KEY_Page_Up},
      {"pagedown", GDK_KEY_Page_Down}, {"arrowup", GDK_KEY_Up},    {"arrowdown", GDK_KEY_Down},
      {"arrowleft", GDK_KEY_Left}, {"arrowright", GDK_KEY_Right}, {"up", GDK_KEY_Up},
      {"down", GDK_KEY_Down},      {"left", GDK_KEY_Left},        {"right", GDK_KEY_Right},
  };
  if (auto it = named.find(name); it != named.end()) return it->second;
  return std::nullopt;
}

// "CmdOrCtrl+KeyQ": modifiers, then exactly one key, joined by "+".
Result<Accelerator> parse_accelerator(std::string_view text) {
  static const std::map<std::string, GdkModifierType> modifiers = {
      {"cmdorctrl", GDK_CONTROL_MASK}, {"commandorcontrol", GDK_CONTROL_MASK}, {"ctrl", GDK_CONTROL_MASK},
      {"control", GDK_CONTROL_MASK},   {"cmd", GDK_SUPER_MASK},              {"command", GDK_SUPER_MASK},
      {"super", GDK_SUPER_MASK},       {"meta", GDK_SUPER_MASK},             {"shift", GDK_SHIFT_MASK},
      {"alt", GDK_MOD1_MASK},          {"option", GDK_MOD1_MASK},
  };
  auto bad = [&] { return fail(ErrorCode::failed, fmt::format("invalid accelerator \"{}\"", text)); };
  Accelerator acc;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    std::string_view token = text.substr(start, plus == std::string_view::npos ? plus : plus - start);
    if (token.empty()) return bad();
    if (plus == std::string_view::npos) {
      auto key = parse_key(token);
      if (!key) return bad();
      acc.key = *key;
      return acc;
    }
    auto it = modifiers.find(lower(token));
    if (it == modifiers.end()) return bad();
    acc.modifiers = GdkModifierType(acc.modifiers | it->second);
    start = plus + 1;
  }
}

// The indicator takes an icon by name from a theme folder; the id, made safe, names it.
std::string icon_base_name(const std::string& id) {
  std::string name;
  for (char c : id) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
  return name + "-tray";
}

struct ItemData {
  std::string id;
  const std::function<void(const std::string&)>* callback;
};

}  // namespace

struct TrayIcon::Impl {
  GObjectPtr<AppIndicator> indicator;
  GObjectPtr<GtkWidget> menu;  // sunk: this is its owner
  // Held beyond the menu: its items' labels detach from the group while they go.
  GObjectPtr<GtkAccelGroup> accel_group;
  fs::path icon_folder;
  std::function<void(const std::string&)> on_menu_event;
  std::vector<std::unique_ptr<ItemData>> items;

  ~Impl() {
    if (indicator) app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    indicator.reset();
    if (menu) gtk_widget_destroy(menu.get());
    menu.reset();
    accel_group.reset();
    if (!icon_folder.empty()) {
      std::error_code ec;
      fs::remove_all(icon_folder, ec);
    }
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::TrayIcon(TrayIcon&&) noexcept = default;
TrayIcon& TrayIcon::operator=(TrayIcon&&) noexcept = default;
TrayIcon::~TrayIcon() = default;

Result<TrayIcon> TrayIcon::create(TrayIconOptions options) {
  if (options.id.empty()) return fail(ErrorCode::failed, "tray icon: empty id");
  const TrayImage& image = options.image;
  if (image.width <= 0 || image.height <= 0 || image.width > 4096 || image.height > 4096 ||
      image.rgba.size() != std::size_t(image.width) * std::size_t(image.height) * 4) {
    return fail(ErrorCode::failed, fmt::format("tray icon: the image is not {}x{} RGBA", image.width, image.height));
  }
  std::vector<std::optional<Accelerator>> accelerators;
  for (const auto& item : options.menu) {
    if (!item.accelerator) {
      accelerators.emplace_back();
      continue;
    }
    auto acc = parse_accelerator(*item.accelerator);
    if (!acc)
      return fail(ErrorCode::failed, fmt::format("tray icon: menu item \"{}\": {}", item.id, acc.error().message));
    accelerators.emplace_back(*acc);
  }

  auto impl = std::make_unique<Impl>();
  impl->on_menu_event = std::move(options.on_menu_event);

  // The indicator's host reads the picture from a file: a private folder for it.
  GText folder(g_dir_make_tmp("tovi-tray-XXXXXX", nullptr));
  if (!folder) return fail(ErrorCode::failed, "tray icon: cannot create a folder for the image");
  impl->icon_folder = folder.get();
  std::string icon_name = icon_base_name(options.id);
  fs::path png = impl->icon_folder / (icon_name + ".png");
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                              image.width, image.height, image.width * 4, nullptr,
                                                              nullptr));
  GErrorPtr error;
  if (!gdk_pixbuf_save(pixbuf.get(), png.c_str(), "png", error.out(), nullptr))
    return glib_failure("tray icon: cannot write the image", error, "unknown");

  // Without a tray host on the bus the indicator falls back to a status icon, and that
  // path scans the icon theme's search path for the image folder; when the folder is not
  // there, the scan reads past the end of the array and can crash the program. With the
  // folder already in the path the scan stops at it.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), impl->icon_folder.c_str());
  impl->indicator = GObjectPtr<AppIndicator>(app_indicator_new_with_path(
      options.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl->icon_folder.c_str()));
  if (!impl->indicator) return fail(ErrorCode::failed, "tray icon: cannot create the indicator");
  app_indicator_set_title(impl->indicator.get(), options.tooltip.c_str());
  app_indicator_set_icon_full(impl->indicator.get(), icon_name.c_str(), options.tooltip.c_str());

  impl->menu = GObjectPtr<GtkWidget>(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  // The exported menu (dbusmenu) takes an item's shortcut from an accelerator of the
  // menu's group. The group belongs to no window, so it binds no key: the text is shown.
  impl->accel_group = GObjectPtr<GtkAccelGroup>(gtk_accel_group_new());
  GtkAccelGroup* accel_group = impl->accel_group.get();
  GtkWidget* menu = impl->menu.get();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
  for (std::size_t i = 0; i < options.menu.size(); ++i) {
    const auto& item = options.menu[i];
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (accelerators[i]) {
      gtk_widget_add_accelerator(widget, "activate", accel_group, accelerators[i]->key, accelerators[i]->modifiers,
                                 GTK_ACCEL_VISIBLE);
    }
    auto data = std::make_unique<ItemData>(ItemData{item.id, &impl->on_menu_event});
    // The exported menu activates an item on request, disabled or not; a disabled
    // item must stay silent.
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer p) {
                       auto* d = static_cast<ItemData*>(p);
                       if (gtk_widget_is_sensitive(GTK_WIDGET(menu_item)) && *d->callback) (*d->callback)(d->id);
                     }),
                     data.get());
    impl->items.push_back(std::move(data));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(impl->indicator.get(), GTK_MENU(menu));
  app_indicator_set_status(impl->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  return TrayIcon(std::move(impl));
}

}  // namespace tovi::framework::gtk
