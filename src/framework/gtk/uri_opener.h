#pragma once

// The GIO opener behind Backend::open_uri: the desktop's default handler for the URI's
// scheme. Main thread; it does not wait for the handler.

#include <string>
#include <string_view>

#include "framework/error.h"

namespace tovi::framework::gtk {

Result<void> open_uri(std::string_view uri);

}  // namespace tovi::framework::gtk
