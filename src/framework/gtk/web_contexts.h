#pragma once

// One WebKitWebContext (with its WebKitWebsiteDataManager) per web-view data folder,
// made on first use and kept for the life of the process. Cookies persist in SQLite in
// the folder, and each context serves the local asset scheme. Every web process runs in
// WebKit's sandbox; where the machine cannot make one, no context is made. Main thread.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "framework/error.h"
#include "framework/gtk/gobject_ptr.h"
#include "framework/gtk/web_sandbox.h"

namespace tovi::framework::detail {
class AppCore;
}

namespace tovi::framework::gtk {

class WebContexts {
 public:
  explicit WebContexts(std::weak_ptr<detail::AppCore> core)
      : core_(std::move(core)), sandbox_(WebSandboxProbe::start()) {}

  Result<WebKitWebContext*> for_folder(const std::filesystem::path& folder);

 private:
  std::weak_ptr<detail::AppCore> core_;
  WebSandboxProbe sandbox_;
  bool told_no_sandbox_ = false;
  std::map<std::string, GObjectPtr<WebKitWebContext>> contexts_;
};

// Answers one request of the tovi://localhost/ scheme from the embedded assets.
void serve_asset_request(const detail::AppCore& core, WebKitURISchemeRequest* request);

}  // namespace tovi::framework::gtk
