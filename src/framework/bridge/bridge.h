#pragma once

// The native end of the page bridge, shared by every backend: a page call is checked
// (top frame, ACL) and then handed to the framework's own window commands or to the
// application's command handler. Main thread.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "framework/bridge/bridge_message.h"
#include "framework/bridge/page_call.h"

namespace tovi::framework {

namespace detail {
class AppCore;
}

struct BridgeCall {
  std::string command;
  nlohmann::json args;
  std::string frame_url;   // the calling frame's URL, stamped in the bridge's own script world
  bool top_frame = false;  // stamped there too
  std::shared_ptr<PageCallSource> source;
  std::unique_ptr<PageCallResponder> responder;
};

void dispatch_page_call(detail::AppCore& core, BridgeCall call);

// The page-side scripts, injected at document start in every frame.
std::string_view bridge_world_name();      // the isolated script world
std::string_view bridge_world_script();    // runs in the isolated world
std::string_view bridge_page_script();     // defines window.__TOVI_BRIDGE__ in the page world
std::string_view drag_region_script();     // the drag-region behaviour (top frame)
// The navigation guard's page half (top frame of a guarded window, in an isolated world).
std::string_view navigation_guard_script();

}  // namespace tovi::framework
