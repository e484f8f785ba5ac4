#pragma once

// The tray icon on libayatana-appindicator3: the options' tooltip is the indicator's title.
// Create and drop it on the main thread; the icon stays as long as the TrayIcon lives.

#include <memory>
#include <string>

#include "framework/desktop/tray.h"
#include "framework/error.h"

namespace tovi::framework::gtk {

class TrayIcon {
 public:
  static Result<TrayIcon> create(TrayIconOptions options);

  TrayIcon(TrayIcon&&) noexcept;
  TrayIcon& operator=(TrayIcon&&) noexcept;
  ~TrayIcon();

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovi::framework::gtk
