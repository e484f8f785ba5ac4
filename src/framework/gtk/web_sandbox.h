#pragma once

// WebKit's web-process sandbox. A sandboxed context runs every web process, and the session
// bus proxy WebKit gives them, under bubblewrap. Where bubblewrap cannot build that sandbox
// (no user namespaces, bwrap or xdg-dbus-proxy missing, a session bus folder that does not
// exist) WebKit aborts the whole program as it starts the first web process, before any
// window shows. So the program tries the same launch first, and refuses to show web content
// at all when it fails: pages never run with the user's full rights. Main thread.

#include <optional>
#include <string>
#include <string_view>

#include "framework/error.h"
#include "framework/gtk/gobject_ptr.h"

#include <gio/gio.h>

namespace tovi::framework::gtk {

// The trial launch: started early, so that it runs while the program builds its first window.
class WebSandboxProbe {
 public:
  static WebSandboxProbe start();

  // Waits for the trial (once; later calls give the same answer). The failure carries
  // bubblewrap's own reason.
  Result<void> result();

 private:
  GObjectPtr<GSubprocess> process_;
  std::optional<Result<void>> result_;
};

// Tells the user why the program cannot start, in a dialog that waits for its answer.
void tell_web_sandbox_unavailable(std::string_view product_name, std::string_view reason);

}  // namespace tovi::framework::gtk
