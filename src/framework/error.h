#pragma once

// The framework's one error shape, the program's own (error/error.h) under the framework's
// names. Every framework call that can fail returns Result<T>, the GTK backend's factories
// included (a GError becomes an Error in gtk/glib_ptr.h). Text stays only where a command
// answers the page: a command's own result and a PageCall's argument decoders, whose text is
// that result; to_message is the one way from an Error to it.

#include "error/error.h"

namespace tovi::framework {

using error::Error;
using error::ErrorCode;
using error::fail;
using error::Result;
using error::to_message;

}  // namespace tovi::framework
