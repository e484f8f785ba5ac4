#pragma once

// Opens a URI with the desktop's default handler for its scheme (the system browser
// for https), through the application's backend (the headless one records it). Call it
// on the main thread; it starts the handler and does not wait for it.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "framework/error.h"

namespace tovi::framework {

class App;

[[nodiscard]] Result<void> open_uri(const App& app, std::string_view uri);

// The same through the application that was built last (for callers that hold no App);
// fails when there is none.
[[nodiscard]] Result<void> open_uri(std::string_view uri);

}  // namespace tovi::framework
