/*
 * Takes one page call from the raw message to its answer. The checks run in a fixed order: the
 * window, the top frame, the ACL, then the shape of the arguments. A check that fails rejects the
 * call and ends the dispatch, so handlers see only calls that passed them all. The command's
 * prefix then picks the framework's window commands or the application's handler.
 */
#include "framework/bridge/bridge.h"

#include <fmt/format.h>

#include "framework/app/app_core.h"
#include "framework/config/acl.h"

namespace tovi::framework {

namespace {

// The prefix alone picks the route, so an application command named this way would not reach the
// application's handler.
bool is_framework_command(std::string_view command) { return command.starts_with("plugin:"); }

// The window component's commands; everything else of the framework is not found.
void run_framework_command(PageCall& call) {
  auto window = call.window();
  if (!window) {
    call.reject(window.error().message);
    return;
  }
  Result<void> done;
  if (call.command() == window_start_dragging_command) {
    done = window->start_dragging();
  } else if (call.command() == window_toggle_maximize_command) {
    done = window->toggle_maximize();
  } else {
    call.reject(bridge_error::not_found(call.command()));
    return;
  }
  if (done) call.resolve_null();
  else call.reject(done.error().message);
}

}  // namespace

void dispatch_page_call(detail::AppCore& core, BridgeCall incoming) {
  // Only the command, arguments and responder are moved out; frame_url and top_frame stay in
  // `incoming` and are read below. The call is built before the first check because refusals are
  // sent through it.
  PageCall call(std::move(incoming.command), std::move(incoming.args), incoming.source, std::move(incoming.responder));

  auto window = call.window();
  if (!window) {
    call.reject(window.error().message);
    return;
  }
  // Frames never pass: only the top frame's stamped URL says which page is calling.
  if (!incoming.top_frame) {
    call.reject(acl_refusal(call.command()));
    return;
  }
  Caller caller;
  caller.window_label = window->label();
  caller.webview_label = window->label();
  if (auto page = url::Url::parse(incoming.frame_url))
    caller = Caller::for_page(window->label(), window->label(), *page);
  if (auto allowed = check_command(core.context().acl.resolved, caller, call.command()); !allowed) {
    call.reject(to_message(allowed.error()));
    return;
  }
  if (!call.args().is_object()) {
    call.reject(fmt::format("invalid args for command {}: the arguments must be an object", call.command()));
    return;
  }
  if (is_framework_command(call.command())) {
    run_framework_command(call);
    return;
  }
  App app = core.handle();
  bool taken = core.command_handler && core.command_handler(app, call);
  // A handler that took the call may have moved it into a task, so `taken` is tested first and the
  // moved-from call is not read. One that declined but answered gets no second answer.
  if (!taken && !call.answered()) call.reject(bridge_error::not_found(call.command()));
}

std::string_view bridge_world_name() { return "tovi-bridge"; }

}  // namespace tovi::framework
