#include "logging/rotating_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi::logging {

using error::Result;

namespace {

tl::unexpected<error::Error> failure(std::string_view what, const std::filesystem::path& path, int error) {
  return error::fail(error::ErrorCode::failed, fmt::format("{} {}: {}", what, path.string(), std::strerror(error)));
}

// Opens for appending, close-on-exec so workers and helpers never inherit the log.
// O_NONBLOCK keeps a FIFO planted at the path from blocking start-up; anything but a
// regular file is refused.
Result<os::UniqueFd> open_append(const std::filesystem::path& path) {
  os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd) return failure("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failure("cannot open", path, EINVAL);
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<RotatingFile> RotatingFile::open(const std::filesystem::path& folder, std::string_view base,
                                        std::size_t max_size, std::size_t keep) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return failure("cannot create folder", folder, ec.value());
  const auto path = folder / fmt::format("{}.log", base);
  auto fd = open_append(path);
  if (!fd) return tl::unexpected(fd.error());
  struct stat st {};
  ::fstat(fd->get(), &st);
  return RotatingFile(std::move(*fd), folder, std::string(base), static_cast<std::size_t>(st.st_size), max_size,
                      keep == 0 ? 1 : keep);
}

RotatingFile::RotatingFile(os::UniqueFd fd, std::filesystem::path folder, std::string base, std::size_t size,
                           std::size_t max_size, std::size_t keep)
    : fd_(std::move(fd)),
      folder_(std::move(folder)),
      base_(std::move(base)),
      path_(folder_ / fmt::format("{}.log", base_)),
      size_(size),
      max_size_(max_size),
      keep_(keep) {}

std::filesystem::path RotatingFile::rotated(std::size_t index) const {
  return folder_ / fmt::format("{}.{}.log", base_, index);
}

// Shifts <base>.N.log up by one as far as the first free slot (rename replaces the
// oldest when none is free), moves the current file to <base>.1.log and starts a new
// one. A step that fails leaves every file in place. When the new file cannot be opened
// the current one is moved back: the next write retries, and a retry then finds slot 1
// free and shifts nothing, so a lasting failure costs no older file.
Result<void> RotatingFile::rotate() {
  std::size_t free_slot = 1;
  std::error_code ec;
  while (free_slot < keep_ && std::filesystem::exists(std::filesystem::symlink_status(rotated(free_slot), ec))) {
    ++free_slot;
  }
  for (std::size_t i = free_slot; i > 1; --i) {
    const auto from = rotated(i - 1);
    if (::rename(from.c_str(), rotated(i).c_str()) != 0 && errno != ENOENT) {
      return failure("cannot rotate", from, errno);
    }
  }
  const bool moved = ::rename(path_.c_str(), rotated(1).c_str()) == 0;
  if (!moved && errno != ENOENT) return failure("cannot rotate", path_, errno);
  auto fd = open_append(path_);
  if (!fd) {
    if (moved) ::rename(rotated(1).c_str(), path_.c_str());  // keep writing to the current file
    return tl::unexpected(fd.error());
  }
  fd_ = std::move(*fd);
  size_ = 0;
  return {};
}

Result<void> RotatingFile::write(std::string_view bytes) {
  Result<void> result;
  if (size_ > 0 && size_ + bytes.size() > max_size_) result = rotate();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failure("cannot write", path_, n < 0 ? errno : EIO);
    size_ += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return result;
}

}  // namespace tovi::logging
