#include "framework/update/update_install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "os/unique_fd.h"

extern char** environ;

namespace tovi::framework {

namespace fs = std::filesystem;
using os::UniqueFd;
using os::write_all;

namespace {

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

bool is_plain_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// A folder on a file system that is not mounted noexec.
Result<bool> lets_programs_run(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) {
    return fail(ErrorCode::failed, "the folder " + folder.string() + ": " + errno_text(errno));
  }
  return (info.f_flag & ST_NOEXEC) == 0;
}

Result<fs::path> install_root(const std::optional<fs::path>& fallback_root) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (!ec) temp = fs::absolute(temp, ec);  // a relative $TMPDIR would not survive the installer's chdir
  if (ec) return fail(ErrorCode::failed, "no temp folder: " + ec.message());
  auto temp_runs = lets_programs_run(temp);
  if (!temp_runs) return tl::unexpected(temp_runs.error());
  if (*temp_runs) return temp;
  if (!fallback_root) return fail(ErrorCode::failed, "the temp folder is mounted noexec and there is no other folder");
  fs::create_directories(*fallback_root, ec);
  if (ec) return fail(ErrorCode::failed, "the folder " + fallback_root->string() + ": " + ec.message());
  auto fallback_runs = lets_programs_run(*fallback_root);
  if (!fallback_runs) return tl::unexpected(fallback_runs.error());
  if (!*fallback_runs)
    return fail(ErrorCode::failed, "both the temp folder and " + fallback_root->string() + " are mounted noexec");
  return *fallback_root;
}

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

InstallFolder::InstallFolder(InstallFolder&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), program_(std::move(other.program_)) {}

InstallFolder& InstallFolder::operator=(InstallFolder&& other) noexcept {
  if (this != &other) {
    remove();
    folder_ = std::exchange(other.folder_, {});
    program_ = std::move(other.program_);
  }
  return *this;
}

void InstallFolder::remove() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
  folder_.clear();
}

std::string installer_file_name(const url::Url& download_url) {
  const auto& segments = download_url.path_segments();
  std::string name = segments.empty() ? std::string() : segments.back();
  bool plain = !name.empty() && name != "." && name != "..";
  for (char c : name) plain = plain && is_plain_name_byte(c);
  return plain ? name : std::string("update-installer");
}

bool is_installer_format(std::string_view head) {
  return head.starts_with("\177ELF") || head.starts_with("#!");
}

Result<InstallFolder> write_installer(std::string_view file_name, const UpdatePackage& package,
                                      const std::optional<fs::path>& fallback_root) {
  auto root = install_root(fallback_root);
  if (!root) return tl::unexpected(root.error());
  std::string folder_text = (*root / "tovi-update-XXXXXX").string();
  if (::mkdtemp(folder_text.data()) == nullptr) {
    return fail(ErrorCode::failed, "the install folder: " + errno_text(errno));
  }
  InstallFolder folder(folder_text, fs::path(folder_text) / file_name);
  UniqueFd fd(::open(folder.program().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(ErrorCode::failed, "the package file: " + errno_text(errno));
  if (auto written = package.copy_to(fd.get()); !written) return tl::unexpected(written.error());
  if (::fsync(fd.get()) != 0 || ::fchmod(fd.get(), 0700) != 0) {
    return fail(ErrorCode::failed, "the package file: " + errno_text(errno));
  }
  return folder;
}

Result<void> start_installer(const fs::path& program) {
  SpawnAttributes spawn;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  const std::string folder = program.parent_path().string();
  bool ok = posix_spawnattr_setflags(&spawn.attributes, flags) == 0 &&
            posix_spawnattr_setsigmask(&spawn.attributes, &none) == 0 &&
            posix_spawnattr_setsigdefault(&spawn.attributes, &all) == 0 &&
            posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3) == 0 &&
            posix_spawn_file_actions_addchdir_np(&spawn.actions, folder.c_str()) == 0;
  if (!ok) return fail(ErrorCode::failed, "the installer's start could not be prepared");
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  int error = 0;
  // Another thread's fork may still hold the package's write descriptor for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    pid_t pid = 0;
    error = posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attributes, argv, environ);
    if (error != ETXTBSY) break;
    ::usleep(20000);
  }
  if (error != 0) return fail(ErrorCode::failed, "the installer did not start: " + errno_text(error));
  return {};
}

}  // namespace tovi::framework
