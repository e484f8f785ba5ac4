#pragma once

// A release package as it arrives, held in an anonymous memory file: the kernel copies each
// piece in, so a package of hundreds of MiB is neither a growing string nor page faults in
// the program's own memory, and the installer file is written from it the same way.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "framework/error.h"
#include "os/unique_fd.h"

namespace tovi::framework {

class UpdatePackage {
 public:
  [[nodiscard]] static Result<UpdatePackage> create();

  [[nodiscard]] Result<void> append(std::string_view piece);
  std::uint64_t size() const { return size_; }
  // The bytes in order, in pieces.
  [[nodiscard]] Result<void> read(const std::function<void(std::string_view piece)>& each) const;
  // The whole package in memory: for what needs it in one piece (a legacy signature).
  [[nodiscard]] Result<std::string> bytes() const;
  // Its first `count` bytes, or all of a shorter package.
  [[nodiscard]] Result<std::string> head(std::size_t count) const;
  // Writes the package to `fd` from its start.
  [[nodiscard]] Result<void> copy_to(int fd) const;

 private:
  explicit UpdatePackage(os::UniqueFd fd) : fd_(std::move(fd)) {}
  os::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace tovi::framework
