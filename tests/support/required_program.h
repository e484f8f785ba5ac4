#pragma once

// A test that needs an outside program ends with exit code 77 when the program is missing;
// ctest reports that as skipped (SKIP_RETURN_CODE of tovi_add_unit_test), so the test shows
// in the run instead of dropping out. Listing the cases never gets here.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovi::test {

inline void require_program(const char* name, const std::string& path) {
  if (!path.empty() && ::access(path.c_str(), X_OK) == 0) return;
  std::fprintf(stderr, "%s is not installed: skipped\n", name);
  std::fflush(stderr);
  std::_Exit(77);
}

}  // namespace tovi::test
