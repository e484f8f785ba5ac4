#pragma once

// URL helpers for tests of the shell's URL decisions.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "tovi/build_config.h"
#include "url/url.h"

namespace tovi::test {

// A URL the test writes by hand; one that does not parse fails the test (and gives
// about:blank so the test can go on to report more).
inline url::Url parse_url(const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) ADD_FAILURE() << "test URL does not parse: " << text;
  return parsed ? *parsed : *url::Url::parse("about:blank");
}

// A URL relative to the built-in cloud application URL.
inline std::string cloud_url(std::string_view relative) {
  return fmt::format("{}/{}", build::cloud_app_url, relative);
}

}  // namespace tovi::test
