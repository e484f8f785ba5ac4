#pragma once

// The framework's components as an application adds them to its builder. Each wraps a
// standalone unit (single_instance.h, opener.h, window_state.h) and ties it to the
// application's life: initialised during the build, told about the exit clean-up.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app/app.h"
#include "framework/app/component.h"
#include "framework/window/window_state.h"

namespace tovi::framework {

// Called on the main thread of the running instance with a later launch's command line
// (program path first) and working folder.
using SecondInstanceHandler = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

// Looks for a running instance of the application identifier. If one takes this
// process's command line, the build ends the process with exit code 0 (after the exit
// clean-up), before any window, tray icon or log line exists.
std::unique_ptr<Component> single_instance_component(SecondInstanceHandler on_second_instance);

// The system-browser opener (framework/desktop/opener.h does the opening).
std::unique_ptr<Component> opener_component();

struct WindowStateOptions {
  std::string file_name = std::string(WindowStateStore::default_file_name);  // in the app data folder
};

// Remembers window sizes by label: restores them when a window is created, saves them
// on close requests and at exit.
std::unique_ptr<Component> window_state_component(WindowStateOptions options = {});

}  // namespace tovi::framework
