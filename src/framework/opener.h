#pragma once

// Opens a URI with the desktop's default handler for its scheme (the system browser
// for https). Call it on the main thread; it starts the handler and does not wait
// for it.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tovi::framework {

tl::expected<void, std::string> open_uri(std::string_view uri);

}  // namespace tovi::framework
