#include "framework/bridge/bridge.h"

#include <fmt/format.h>

#include "framework/app/app_core.h"
#include "framework/config/acl.h"

namespace tovi::framework {

namespace {

bool is_framework_command(std::string_view command) { return command.starts_with("plugin:"); }

// The window component's commands; everything else of the framework is not found.
void run_framework_command(Invoke& invoke) {
  auto window = invoke.window();
  if (!window) {
    invoke.reject(window.error().message);
    return;
  }
  Result<void> done;
  if (invoke.command() == window_start_dragging_command) {
    done = window->start_dragging();
  } else if (invoke.command() == window_toggle_maximize_command) {
    done = window->toggle_maximize();
  } else {
    invoke.reject(bridge_error::not_found(invoke.command()));
    return;
  }
  if (done) invoke.resolve_null();
  else invoke.reject(done.error().message);
}

}  // namespace

void dispatch_page_call(detail::AppCore& core, PageCall call) {
  Invoke invoke(std::move(call.command), std::move(call.args), call.source, std::move(call.responder));

  auto window = invoke.window();
  if (!window) {
    invoke.reject(window.error().message);
    return;
  }
  // Frames never pass: only the top frame's stamped URL says which page is calling.
  if (!call.top_frame) {
    invoke.reject(acl_refusal(invoke.command()));
    return;
  }
  Caller caller;
  caller.window_label = window->label();
  caller.webview_label = window->label();
  if (auto page = url::Url::parse(call.frame_url)) caller = Caller::for_page(window->label(), window->label(), *page);
  if (auto allowed = check_command(core.context().acl.resolved, caller, invoke.command()); !allowed) {
    invoke.reject(to_message(allowed.error()));
    return;
  }
  if (!invoke.args().is_object()) {
    invoke.reject(fmt::format("invalid args for command {}: the arguments must be an object", invoke.command()));
    return;
  }
  if (is_framework_command(invoke.command())) {
    run_framework_command(invoke);
    return;
  }
  App app = core.handle();
  bool taken = core.command_handler && core.command_handler(app, invoke);
  if (!taken && !invoke.answered()) invoke.reject(bridge_error::not_found(invoke.command()));
}

std::string_view bridge_world_name() { return "tovi-bridge"; }

}  // namespace tovi::framework
