#pragma once

// The framework's one error shape, the program's own (error/error.h) under the framework's
// names. Windows, their events, the backend, the application, its components, menu and
// builders, the path resolver, the configuration, ACL, version and URL-pattern parsers, local
// assets, atomic files, the window-state store, the opener, a call's window, channels,
// main-thread work and page lives use it. The setup hook, the updater and its signatures, the
// ACL's command check and bridge-message parsing still return tl::expected<T, std::string>
// and move over one API at a time. A command's own result stays a string, and so do an
// Invoke's argument decoders, whose text is that result: a command rejects with one message.

#include "error/error.h"

namespace tovi::framework {

using error::as_result;
using error::Error;
using error::ErrorCode;
using error::fail;
using error::Result;
using error::to_message;

}  // namespace tovi::framework
