#pragma once

// Rewriting a file so that readers (and a crash) only ever see the old or the new
// bytes: write a temp file in the same folder, fsync it, rename it over the target,
// fsync the folder. Missing parent folders are created.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <tl/expected.hpp>

#include "error/error.h"

namespace tovi::os {

// `mode` is the new file's permission bits (before the umask); use 0600 for secrets.
// On failure the target is untouched and no temp file is left behind.
[[nodiscard]] error::Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                        mode_t mode = 0644);

}  // namespace tovi::os
