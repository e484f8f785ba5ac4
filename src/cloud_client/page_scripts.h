#pragma once

// The JavaScript texts that the main window runs at the start of every top-level
// document, in this order: the AbortSignal.any polyfill, the updater flag, the
// cloud-client script. The first and the last are embedded from scripts/*.js at
// build time.

#include <string_view>

namespace tovi::cloud_client {

// Supplies AbortSignal.any where the web view has none.
std::string_view abort_signal_any_polyfill();

// Defines the page flags and wraps the page's fetch to mark model and tool requests.
std::string_view cloud_client_script();

// Tells the cloud application whether this client's self-update is configured.
constexpr std::string_view updater_flag_script(bool configured) {
  return configured
             ? "Object.defineProperty(window, '__TOVI_CLOUD_SHELL_UPDATER__', {value:true});"
             : "Object.defineProperty(window, '__TOVI_CLOUD_SHELL_UPDATER__', {value:false});";
}

}  // namespace tovi::cloud_client
