#pragma once

// An application on the headless backend with the program's real context: its
// configuration, command grants and local page.

#include "cloud_client/app_context.h"
#include "support/headless_app.h"

namespace tovi::test {

inline fw::AppContext program_context() { return cloud_client::built_in_app_context(); }

inline HeadlessApp make_app(fw::Builder builder, const std::function<void(fw::AppContext&)>& adjust = {}) {
  return build_app(std::move(builder), program_context(), adjust);
}

}  // namespace tovi::test
