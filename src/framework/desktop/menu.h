#pragma once

// The application menu: a menu bar shown in every window that has no menu of its own.
// Items are the framework's predefined ones; the program installs no handlers of its own.

#include <tl/expected.hpp>

#include <string>
#include <vector>

#include "framework/error.h"

namespace tovi::framework {

class App;

enum class PredefinedItem {
  separator,
  close_window,  // sends a close request to the focused window
  quit,          // ends the event loop; the process exits 0 after the exit clean-up
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  maximize,  // toggles maximized
  about,     // a dialog with the product name and version
};

struct Submenu {
  std::string text;
  std::vector<PredefinedItem> items;
};

struct AboutInfo {
  std::string name;
  std::string version;
};

struct Menu {
  std::vector<Submenu> submenus;
  AboutInfo about;
};

// File: Close Window, Quit; Edit: Undo, Redo, Cut, Copy, Paste, Select All;
// Window: Minimize, Maximize, Close Window; Help: About <product> with the version.
[[nodiscard]] Result<Menu> default_app_menu(const App& app);

}  // namespace tovi::framework
