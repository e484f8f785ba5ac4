#pragma once

// An application on the headless backend with the framework tests' own context
// (test_context.h).

#include "support/headless_app.h"
#include "support/test_context.h"

namespace tovi::test {

inline HeadlessApp make_test_app(fw::Builder builder, const std::function<void(fw::AppContext&)>& adjust = {}) {
  return build_app(std::move(builder), test_context(), adjust);
}

}  // namespace tovi::test
