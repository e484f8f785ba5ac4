#pragma once

// The tray icon (libayatana-appindicator3): an id, an RGBA image, a tooltip (the
// indicator's title) and a menu. Menu events arrive on the main thread with the
// activated item's id. Create and drop it on the main thread. The icon
// stays as long as the TrayIcon lives.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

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

class TrayIcon {
 public:
  static tl::expected<TrayIcon, std::string> create(TrayIconOptions options);

  TrayIcon(TrayIcon&&) noexcept;
  TrayIcon& operator=(TrayIcon&&) noexcept;
  ~TrayIcon();

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovi::framework
