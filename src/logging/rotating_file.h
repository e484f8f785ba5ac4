#pragma once

// The log file: `<folder>/<base>.log`, appended to, and rotated once the next line would
// carry it past the maximum size. Rotated files are `<base>.1.log` (newest) to
// `<base>.<keep>.log` (oldest); older ones are dropped. Not thread-safe: the logger
// serializes writes.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.h"
#include "os/unique_fd.h"

namespace tovi::logging {

class RotatingFile {
 public:
  // Creates the folder if missing and opens the file for appending. `keep` 0 counts as 1.
  static error::Result<RotatingFile> open(const std::filesystem::path& folder, std::string_view base,
                                          std::size_t max_size, std::size_t keep);

  // Appends `bytes` whole, rotating first when they would carry a non-empty file past
  // the maximum size. A line longer than the maximum still goes whole into a fresh file.
  // When rotation fails the bytes are appended to the current file anyway, so nothing
  // is lost; the error says so, and the next write tries rotating again.
  error::Result<void> write(std::string_view bytes);

  const std::filesystem::path& path() const { return path_; }

 private:
  RotatingFile(os::UniqueFd fd, std::filesystem::path folder, std::string base, std::size_t size,
               std::size_t max_size, std::size_t keep);
  error::Result<void> rotate();
  std::filesystem::path rotated(std::size_t index) const;

  os::UniqueFd fd_;
  std::filesystem::path folder_;
  std::string base_;
  std::filesystem::path path_;
  std::size_t size_ = 0;
  std::size_t max_size_ = 0;
  std::size_t keep_ = 1;
};

}  // namespace tovi::logging
