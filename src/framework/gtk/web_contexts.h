#pragma once

// One WebKitWebContext (with its WebKitWebsiteDataManager) per web-view data folder,
// made on first use and kept for the life of the process. Cookies persist in SQLite in
// the folder, and each context serves the local asset scheme. Every web process runs in
// WebKit's sandbox; where the machine cannot make one, no context is made. Main thread.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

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

  // The web views of one folder share their navigation guard (the web processes load it
  // when they start), so a folder keeps the guard of its first window.
  tl::expected<WebKitWebContext*, std::string> for_folder(const std::filesystem::path& folder,
                                                         const std::optional<std::vector<std::string>>& guard);

 private:
  struct Entry {
    GObjectPtr<WebKitWebContext> context;
    std::optional<std::vector<std::string>> guard;
  };
  std::weak_ptr<detail::AppCore> core_;
  WebSandboxProbe sandbox_;
  bool told_no_sandbox_ = false;
  std::map<std::string, Entry> contexts_;
};

// Answers one request of the tovi://localhost/ scheme from the embedded assets.
void serve_asset_request(const detail::AppCore& core, WebKitURISchemeRequest* request);

}  // namespace tovi::framework::gtk
