#pragma once

// What a tray icon shows: an id, an RGBA image, a tooltip and a menu. Menu events
// arrive on the main thread with the activated item's id. Backend::add_tray_icon
// makes one; the backend owns it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovi::framework {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  // Shown beside the text, e.g. "CmdOrCtrl+KeyQ" (CmdOrCtrl is Ctrl here). Modifiers:
  // CmdOrCtrl, CommandOrControl, Ctrl, Control, Cmd, Command, Super, Meta, Shift,
  // Alt, Option; keys: KeyA..KeyZ, Digit0..Digit9, a letter or digit, F1..F24, and
  // Enter, Escape, Space, Tab, Backspace, Delete, Insert, Home, End, PageUp, PageDown,
  // ArrowUp/Down/Left/Right (or Up/Down/Left/Right). Anything else is an error.
  std::optional<std::string> accelerator;
};

struct TrayImage {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows from the top
  int width = 0;
  int height = 0;
};

struct TrayIconOptions {
  std::string id;
  TrayImage image;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu_event;
};

}  // namespace tovi::framework
