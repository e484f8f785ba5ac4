#pragma once

// Installing a verified release package: the package is written as an executable file into
// a fresh 0700 folder and started from there, detached. Each step that can fail before the
// start is a call of its own, so that the updater runs them all before the program's exit
// clean-up: once that has run, nothing can answer a failure any more.
//
// The folder lies under $TMPDIR (made absolute), or, when that file system is mounted
// noexec (as on hardened machines), under a fallback root the caller names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/error.h"
#include "framework/update/update_package.h"
#include "url/url.h"

namespace tovi::framework {

// Owner of a fresh install folder: it is removed with what it holds unless released.
class InstallFolder {
 public:
  InstallFolder(std::filesystem::path folder, std::filesystem::path program)
      : folder_(std::move(folder)), program_(std::move(program)) {}
  InstallFolder(InstallFolder&& other) noexcept;
  InstallFolder& operator=(InstallFolder&& other) noexcept;
  InstallFolder(const InstallFolder&) = delete;
  InstallFolder& operator=(const InstallFolder&) = delete;
  ~InstallFolder() { remove(); }

  const std::filesystem::path& program() const { return program_; }
  void remove();
  // The installer runs from the folder: it is left in place.
  void release() { folder_.clear(); }

 private:
  std::filesystem::path folder_;
  std::filesystem::path program_;
};

// The package's file name: the download URL's last path segment when it is a plain name,
// else a fixed one.
std::string installer_file_name(const url::Url& download_url);

// The package's first bytes are those of an ELF executable or a #! script.
bool is_installer_format(std::string_view head);

// The package as `file_name`, mode 0700, in a fresh 0700 folder under the temp folder, or
// under `fallback_root` (made when missing) when the temp folder does not let programs run.
[[nodiscard]] Result<InstallFolder> write_installer(std::string_view file_name, const UpdatePackage& package,
                                                    const std::optional<std::filesystem::path>& fallback_root);

// Starts the installer in a session of its own from its folder: standard streams on
// /dev/null, no other descriptor of ours, default signal handling and an empty mask.
[[nodiscard]] Result<void> start_installer(const std::filesystem::path& program);

}  // namespace tovi::framework
