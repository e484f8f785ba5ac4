#pragma once

// The framework tests' own application context, so that what they check does not hang on
// the program's built-in data (whose own tests live with the shell's): a small
// configuration, one local page (/index.html) and two grants, both to the window "main":
// "local_call" to the local page, "remote_call" to the pages of https://remote.example.

#include <string_view>

#include "framework/config/context.h"

namespace tovi::test {

inline constexpr std::string_view test_identifier = "example.tovi.framework-test";

// A fresh copy each call, so a test may change its own.
framework::AppContext test_context();

}  // namespace tovi::test
