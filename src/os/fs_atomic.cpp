#include "os/fs_atomic.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "crypto/hex.h"
#include "crypto/random.h"
#include "os/unique_fd.h"

namespace tovi::os {

namespace fs = std::filesystem;
using error::ErrorCode;
using error::fail;
using error::Result;

namespace {

std::string describe(const char* what, const fs::path& path, int error) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(error));
}

// A name no other writer picks: the target's name, hidden, with random hex.
fs::path temp_name_for(const fs::path& target) {
  auto suffix = crypto::hex_lower(crypto::random_bytes(8));
  return target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), suffix);
}

}  // namespace

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
  if (target.filename().empty()) return fail(ErrorCode::failed, fmt::format("not a file path: {}", target.string()));
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ErrorCode::failed, fmt::format("cannot create folder {}: {}", folder.string(), ec.message()));

  fs::path temp = temp_name_for(folder / target.filename());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return fail(ErrorCode::failed, describe("cannot create", temp, errno));

  auto give_up = [&](const char* what, const fs::path& path, int error) -> Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(ErrorCode::failed, describe(what, path, error));
  };
  if (auto written = write_all(fd.get(), bytes); !written)
    return give_up("cannot write", temp, written.error().value());
  if (::fsync(fd.get()) != 0) return give_up("cannot flush", temp, errno);
  if (::close(fd.release()) != 0) return give_up("cannot close", temp, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up("cannot replace", target, errno);

  // The rename itself is durable only once the folder is flushed; a failure here
  // leaves the new content in place, so it is not reported.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace tovi::os
