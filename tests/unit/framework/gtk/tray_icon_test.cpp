/*
 * Creates tray icons and reads them back through D-Bus calls that the process makes to itself. A
 * test waits until the item answers on the bus, reads its properties, follows the Menu property to
 * the menu object, and sends clicks by the ids found there. These steps share call_self, which
 * blocks a helper thread on the call while the main thread turns the loop that must answer it.
 * Refused options are checked through the returned error, and the fallback test looks at the icon
 * theme's search path instead of the bus.
 */
#include "framework/gtk/tray_icon.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string_view>
#include <thread>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "support/main_loop.h"

namespace tovi::framework {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tray icon is checked the way a panel sees it: over the session bus, through
// the StatusNotifierItem and the dbusmenu objects that the indicator exports.

using test::pump_until;

// A call to an object of this very process: made from a helper thread while the main
// loop serves it.
GVariant* call_self(const std::string& path, const char* interface, const char* method, GVariant* args,
                    bool may_fail = false) {
  // This is the connection shared by the whole process, so its unique name also reaches objects
  // that other code in the process exported on it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string self = g_dbus_connection_get_unique_name(bus);
  // A fresh GVariant is floating and the call would consume it. Sinking it first gives this
  // function its own reference, which it releases after the join.
  if (args) g_variant_ref_sink(args);
  GVariant* reply = nullptr;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    GError* error = nullptr;
    // The timeout is 4000 milliseconds, so a call that nobody answers ends with an error and the
    // helper thread finishes.
    reply = g_dbus_connection_call_sync(bus, self.c_str(), path.c_str(), interface, method, args, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 4000, nullptr, &error);
    if (error) {
      if (!may_fail) ADD_FAILURE() << method << " " << path << ": " << error->message;
      g_error_free(error);
    }
    done = true;
  });
  // A blocking call made directly on this thread would stop the loop from dispatching the request,
  // and the call would run into its timeout.
  pump_until([&] { return done.load(); });
  // Joined even if the pumping gave up, because the thread uses references to this function's
  // locals. The join also makes reply visible to this thread.
  caller.join();
  if (args) g_variant_unref(args);
  g_object_unref(bus);
  // Null after an error; otherwise the caller has to unref it.
  return reply;
}

// Where the indicator exports an item: its id with every other character than a
// letter or digit made "_".
std::string item_path(const std::string& id) {
  // The id "vuvavoz-cloud" gives the path "/org/ayatana/NotificationItem/vuvavoz_cloud". The cast
  // to unsigned char matters for bytes above 127, since std::isalnum is undefined for negative
  // values.
  std::string path = "/org/ayatana/NotificationItem/";
  for (char c : id) path += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return path;
}

// Whether the item is on the bus (its export may take a turn of the loop).
bool exported(const std::string& path) {
  // Reading "Id" serves as a probe. An error is an ordinary answer here, so may_fail keeps it from
  // being recorded as a test failure.
  GVariant* reply = call_self(path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), /*may_fail=*/true);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// With wanted set to false this waits for the item to disappear. Each probe turns the main loop
// itself, nested inside this pump_until.
bool becomes_exported(const std::string& path, bool wanted = true) {
  return pump_until([&] { return exported(path) == wanted; });
}

// Failures come back as marker texts, so the caller's comparison fails and prints them instead of
// crashing on a null value.
std::string property(const std::string& path, const char* name) {
  GVariant* reply = call_self(path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!reply) return "<none>";
  GVariant* value = nullptr;
  // The reply is a tuple holding a variant, and this format unwraps both. The value is a new
  // reference, released separately from the reply.
  g_variant_get(reply, "(v)", &value);
  // Object paths are accepted next to strings because the Menu property is read through this
  // function too.
  std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(value, nullptr)
                        : "<not a string>";
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// One entry of the exported menu. The id is the one the menu object assigned, and click needs it
// to address the entry.
struct ExportedItem {
  int id;
  std::string label;
  bool enabled;
  std::string shortcut;  // printed form of the aas, "" when none
};

// Returns the direct children of the menu root in menu order. A failed call gives an empty vector,
// which the size assertions of the tests catch.
std::vector<ExportedItem> layout(const std::string& menu_path) {
  std::vector<ExportedItem> items;
  // Parent 0 is the root, depth -1 sets no limit, and an empty name list asks for all properties.
  GVariant* reply = call_self(menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return items;
  guint revision;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  // A node is a tuple of id, properties and children, so index 2 is the child array. Its elements
  // are variants, each wrapping another node, hence the extra unboxing step in the loop.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    // The dbusmenu protocol leaves out properties that have their default value, so a missing
    // "enabled" has to read as true and a missing "label" as empty.
    ExportedItem item{id, "", true, ""};
    const gchar* label = nullptr;
    // The "&s" format borrows the text from props, so it is copied into item before props is
    // released.
    if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
    gboolean enabled;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled;
    if (GVariant* sc = g_variant_lookup_value(props, "shortcut", nullptr)) {
      // Printing without type annotations turns the nested array into comparable text, such as
      // [['Control', 'q']].
      gchar* printed = g_variant_print(sc, FALSE);
      item.shortcut = printed;
      g_free(printed);
      g_variant_unref(sc);
    }
    items.push_back(item);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return items;
}

// Sends the event a panel sends when the user picks an entry. The effect is observed through the
// icon's callback, so a test turns the loop afterwards; a failed call is recorded by call_self.
void click(const std::string& menu_path, int id) {
  GVariant* reply = call_self(menu_path, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply) g_variant_unref(reply);
}

// A 64x64 picture with every alpha value and distinct colours.
TrayImage test_image() {
  TrayImage image{{}, 64, 64};
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      image.rgba.push_back(std::uint8_t(x * 4));
      image.rgba.push_back(std::uint8_t(y * 4));
      image.rgba.push_back(std::uint8_t(255 - x));
      // The pixel at x = 3, y = 5 gets 3 + 320 = 323, less 256, so 67. Four rows run through 0 to
      // 255 once, so nearly transparent pixels are included, whose colours would not survive being
      // premultiplied by alpha and back.
      image.rgba.push_back(std::uint8_t((x + 64 * y) % 256));
    }
  return image;
}

class Tray : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(Tray, ExportsIdTitlePictureAndMenuAndDeliversMenuEventsOnTheMainThread) {
  // Declared before tray, as is off_main, so both outlive the icon whose callback refers to them.
  std::vector<std::string> events;
  auto main_thread = std::this_thread::get_id();
  bool off_main = false;
  auto tray = gtk::TrayIcon::create({"vuvavoz-cloud", test_image(), "Tovi Bot",
                                {{"open", "Open Tovi Bot", true, std::nullopt},
                                 {"off", "Disabled_item", false, std::nullopt},
                                 {"quit-cloud", "Quit", true, "CmdOrCtrl+KeyQ"}},
                                [&](const std::string& id) {
                                  events.push_back(id);
                                  off_main |= std::this_thread::get_id() != main_thread;
                                }});
  ASSERT_TRUE(tray) << tray.error().message;
  std::string path = item_path("vuvavoz-cloud");
  ASSERT_TRUE(becomes_exported(path));
  EXPECT_EQ(property(path, "Id"), "vuvavoz-cloud");
  EXPECT_EQ(property(path, "Title"), "Tovi Bot");
  EXPECT_EQ(property(path, "Status"), "Active");

  // The picture the panel loads: the given pixels, alpha included.
  fs::path png = fs::path(property(path, "IconThemePath")) / (property(path, "IconName") + ".png");
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(png.c_str(), &error);
  ASSERT_NE(loaded, nullptr) << png << ": " << (error ? error->message : "");
  // The copy below reads 64 rows of 256 bytes, which is only valid for this size with an alpha
  // channel.
  ASSERT_EQ(gdk_pixbuf_get_width(loaded), 64);
  ASSERT_EQ(gdk_pixbuf_get_height(loaded), 64);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(loaded));
  std::vector<std::uint8_t> pixels;
  const guchar* data = gdk_pixbuf_read_pixels(loaded);
  // Rows are copied one at a time because the rowstride may be larger than the 64 * 4 = 256 bytes
  // of pixels, and padding would spoil the comparison.
  for (int y = 0; y < 64; ++y)
    pixels.insert(pixels.end(), data + y * gdk_pixbuf_get_rowstride(loaded), data + y * gdk_pixbuf_get_rowstride(loaded) + 256);
  EXPECT_EQ(pixels, test_image().rgba);
  g_object_unref(loaded);

  std::string menu = property(path, "Menu");
  auto items = layout(menu);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].label, "Open Tovi Bot");
  EXPECT_TRUE(items[0].enabled);
  EXPECT_EQ(items[0].shortcut, "");
  // dbusmenu labels are mnemonic texts: the panel shows "Disabled_item".
  EXPECT_EQ(items[1].label, "Disabled__item");
  EXPECT_FALSE(items[1].enabled);
  EXPECT_EQ(items[2].label, "Quit");
  EXPECT_EQ(items[2].shortcut, "[['Control', 'q']]");

  // The last entry is clicked first and the disabled one in the middle, so the expected list shows
  // both the delivery order and that the disabled entry stays silent.
  click(menu, items[2].id);
  click(menu, items[1].id);  // disabled: nothing
  click(menu, items[0].id);
  ASSERT_TRUE(pump_until([&] { return events.size() >= 2; }));
  // Two events are enough to end the wait above; draining the loop then lets a stray third one
  // arrive before the comparison.
  pump_until([] { return !g_main_context_pending(nullptr); });
  EXPECT_EQ(events, (std::vector<std::string>{"quit-cloud", "open"}));
  EXPECT_FALSE(off_main);

  // Dropping the icon takes it off the bus and removes its picture.
  tray = tl::unexpected(Error{ErrorCode::failed, "dropped"});
  // Assigning an error to the expected destroyed the icon it held; the loop now handles what that
  // queued.
  pump_until([] { return !g_main_context_pending(nullptr); });
  EXPECT_TRUE(becomes_exported(path, false));
  // The folder is checked, not just the file, since the icon's picture folder has to go as well.
  EXPECT_FALSE(fs::exists(png.parent_path()));
}

TEST_F(Tray, AcceleratorsAreParsedOrRefused) {
  struct Case {
    const char* text;
    const char* exported;  // nullptr: refused
  };
  // Accepted texts come out in dbusmenu spelling: CmdOrCtrl and CommandOrControl both give
  // Control, KeyQ and W give lower-case letters, and ArrowUp becomes Up. The refused ones lack a
  // key or a modifier name, use an unknown name, put the key before the modifier, or give two
  // keys.
  const Case cases[] = {
      {"CmdOrCtrl+KeyQ", "[['Control', 'q']]"},
      {"ctrl+shift+Digit5", "[['Control', 'Shift', '5']]"},
      {"Alt+F4", "[['Alt', 'F4']]"},
      {"CommandOrControl+W", "[['Control', 'w']]"},
      {"Super+Escape", "[['Super', 'Escape']]"},
      {"Shift+ArrowUp", "[['Shift', 'Up']]"},
      {"", nullptr},
      {"Ctrl+", nullptr},
      {"+Q", nullptr},
      {"Ctrl+Foo", nullptr},
      {"Hyper+Q", nullptr},
      {"Q+Ctrl", nullptr},
      {"Ctrl+Q+W", nullptr},
      {"F25", nullptr},
      {"KeyQQ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tray = gtk::TrayIcon::create({"accel-test", test_image(), "t", {{"item", "Item", true, c.text}}, {}});
    if (!c.exported) {
      ASSERT_FALSE(tray);
      // The error has to name the id of the offending menu item, in quotes, so that it can be
      // found among several.
      EXPECT_NE(tray.error().message.find("\"item\""), std::string::npos) << tray.error().message;
      continue;
    }
    ASSERT_TRUE(tray) << tray.error().message;
    std::string path = item_path("accel-test");
    ASSERT_TRUE(becomes_exported(path));
    auto items = layout(property(path, "Menu"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].shortcut, c.exported);
  }
}

TEST_F(Tray, RefusesABadPictureOrAnEmptyId) {
  TrayImage short_image = test_image();
  // Leaves 16383 bytes where 64 * 64 * 4 = 16384 are needed.
  short_image.rgba.pop_back();
  TrayImage zero{{}, 0, 0};
  for (const auto& [what, options] : std::vector<std::pair<const char*, TrayIconOptions>>{
           {"bytes do not match the size", {"t", short_image, "t", {}, {}}},
           {"no pixels", {"t", zero, "t", {}, {}}},
           {"empty id", {"", test_image(), "t", {}, {}}},
       }) {
    SCOPED_TRACE(what);
    auto tray = gtk::TrayIcon::create(options);
    ASSERT_FALSE(tray);
    EXPECT_FALSE(tray.error().message.empty());
  }
  // Being refused must also leave nothing behind on the bus; "t" is the id used by the two picture
  // cases.
  EXPECT_FALSE(exported(item_path("t")));
}

// No tray host runs on this bus, so the indicator falls back to a status icon. That
// fallback scans the icon theme's search path for the picture's folder and reads past
// the end of the path list when the folder is missing; the folder must be there before
// the fallback runs, and the program must go on running.
TEST_F(Tray, FallbackWithoutATrayHostFindsThePictureFolderOnTheIconPath) {
  auto tray = gtk::TrayIcon::create({"fallback-check", test_image(), "Fallback", {{"open", "Open", true, {}}}, {}});
  ASSERT_TRUE(tray) << tray.error().message;
  // Counts the search path entries for tray picture folders. The default icon theme is shared by
  // the process, so a folder left behind by an earlier icon would be counted too.
  auto folder_on_path = [] {
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &count);
    int found = 0;
    for (gint i = 0; i < count; ++i)
      if (std::string_view(path[i]).find("tovi-tray-") != std::string_view::npos) ++found;
    g_strfreev(path);
    return found;
  };
  EXPECT_EQ(folder_on_path(), 1);
  // The indicator's fallback timer fires within this time.
  auto until = std::chrono::steady_clock::now() + 600ms;
  // The condition looks at the clock alone, so the loop runs for the full time and the check after
  // it sees the state the fallback left.
  pump_until([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(folder_on_path(), 1);
}

}  // namespace
}  // namespace tovi::framework
