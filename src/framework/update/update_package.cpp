/*
 * Stores a package by appending pieces to a memfd and counting them in size_, which the readers
 * take as the package's end. The readers pass explicit offsets and leave the descriptor's own
 * position alone, so a package can be read repeatedly without moving the place where the next
 * piece goes.
 */
#include "framework/update/update_package.h"

#include <sys/mman.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>

namespace tovi::framework {

using os::UniqueFd;
using os::last_errno;
using os::write_all;

namespace {

// What failed, with the errno of the call that failed.
tl::unexpected<Error> failed(std::string_view what) {
  return fail(ErrorCode::failed, std::string(what) + ": " + last_errno().message());
}

}  // namespace

Result<UpdatePackage> UpdatePackage::create() {
  UniqueFd fd(::memfd_create("tovi-update-package", MFD_CLOEXEC));
  if (!fd) return failed("the package's memory file");
  return UpdatePackage(std::move(fd));
}

Result<void> UpdatePackage::append(std::string_view piece) {
  if (auto written = write_all(fd_.get(), piece); !written) {
    return fail(ErrorCode::failed, "the package's memory file: " + written.error().message());
  }
  // Counted only once the whole piece is written, so a failed append never raises the size the
  // readers go by.
  size_ += piece.size();
  return {};
}

Result<void> UpdatePackage::read(const std::function<void(std::string_view piece)>& each) const {
  std::array<char, 1 << 16> buffer;
  for (std::uint64_t offset = 0; offset < size_;) {
    ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    // A signal came before any byte was read; the offset is unchanged, so the same range is asked
    // for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("reading the package");
    if (n == 0) return fail(ErrorCode::failed, "the package's memory file ended early");
    each(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::string> UpdatePackage::bytes() const {
  std::string whole;
  whole.reserve(static_cast<std::size_t>(size_));
  auto read_all = read([&whole](std::string_view piece) { whole.append(piece); });
  if (!read_all) return tl::unexpected(read_all.error());
  return whole;
}

Result<std::string> UpdatePackage::head(std::size_t count) const {
  // The smaller of the two sizes is taken: a count of 4 on a 2-byte package gives 2 bytes, and an
  // empty package gives an empty string without any read.
  std::string first(static_cast<std::size_t>(std::min<std::uint64_t>(count, size_)), '\0');
  std::size_t done = 0;
  while (done < first.size()) {
    ssize_t n = ::pread(fd_.get(), first.data() + done, first.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("reading the package");
    done += static_cast<std::size_t>(n);
  }
  return first;
}

Result<void> UpdatePackage::copy_to(int fd) const {
  off_t offset = 0;
  // sendfile moves offset on by what it copied, so a short copy just goes round again with the
  // remainder.
  while (static_cast<std::uint64_t>(offset) < size_) {
    ssize_t n =
        ::sendfile(fd, fd_.get(), &offset, static_cast<std::size_t>(size_ - static_cast<std::uint64_t>(offset)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("writing the package");
  }
  return {};
}

}  // namespace tovi::framework
