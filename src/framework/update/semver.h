#pragma once

// Semantic versions (semver.org 2.0.0): parsing and precedence.

#include <tl/expected.hpp>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.h"

namespace tovi::framework {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build metadata

  [[nodiscard]] static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Precedence: numbers, then a version with a pre-release is lower than without;
  // pre-release identifiers compare numerically when both are numeric, numeric before
  // alphanumeric, otherwise by ASCII; a shorter list of equal prefix is lower. Build
  // metadata last: a version with it ranks above the same without, and two metadata texts
  // compare byte by byte.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace tovi::framework
