#pragma once

// The credential store: small secrets on this computer, sealed by the tovi-keyseal
// helper beside the program (a per-user key in the desktop's keyring), one file
// `<key folder>/.secrets/<name>.dpapi` per secret, and a process-wide cache of what was
// read or written in this run.
//
// Every read and write holds the cache's one lock from start to end, helper run and
// file access included, so all credential operations of the process run one after the
// other. The calls block: run them on the blocking pool or a thread of one's own, never
// on an io_context worker.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

#include "os/poisonable.h"
#include "os/unique_fd.h"

namespace tovi::cloud_model {

inline constexpr std::string_view cache_unavailable_message =
    "vuvavoz could not access its credential cache. Restart vuvavoz and try again.";
inline constexpr std::string_view credential_dir_message =
    "vuvavoz could not access the place it keeps your sign-in details.";
inline constexpr std::string_view credential_read_message =
    "vuvavoz could not read your sign-in details from this computer's protected storage.";
inline constexpr std::string_view credential_save_message =
    "vuvavoz could not save your sign-in details to this computer's protected storage.";
inline constexpr std::string_view not_plain_directory_text = "credential directory is not a plain directory";

// The error of every store operation. `detail` is set only when the text offered for it
// holds something other than white space, and then holds that text whole. These errors
// stay inside the program: callers answer with their own messages.
// A type of its own, not Result's Error: the failing step's text rides beside the fixed message.
struct CredentialStoreError {
  std::string message;
  std::optional<std::string> detail;
};

template <typename T>
using CredentialResult = tl::expected<T, CredentialStoreError>;

// The two commands of the sealing helper, in place of the two scripts.
enum class SealerCommand { seal, unseal };

// Runs the sealer with `input` on its standard input (closed after it), reading standard
// output and standard error to their ends while the input is written, and waits for the
// exit without a time limit (a keyring may be waiting for its user). Exit 0: standard output as UTF-8 (ill-formed sequences replaced), not
// trimmed. Otherwise the save message, with standard error (or the failure of a step)
// as the detail. A child whose input could not be written whole is killed and reaped
// before the failure returns.
CredentialResult<std::string> run_dpapi(const std::filesystem::path& sealer, SealerCommand command,
                                        std::string_view input);

// Succeeds when `path` itself (not followed) is a directory and not a symbolic link;
// otherwise the lstat error, or the "not a plain directory" error.
tl::expected<void, std::error_code> ensure_plain_directory(const std::filesystem::path& path);

// The error category of "credential directory is not a plain directory".
const std::error_category& credential_dir_category();

// `<key folder>/.secrets`, created (0700, with missing parents) when missing, examined,
// and opened without following a link, so the files below are reached through the same
// directory that was examined.
struct CredentialDir {
  std::filesystem::path path;
  os::UniqueFd fd;
};
CredentialResult<CredentialDir> credential_dir(const std::filesystem::path& key_folder);

class CredentialStore {
 public:
  // `sealer`: the helper program's absolute path.
  explicit CredentialStore(std::filesystem::path sealer);

  // The stored secret, none when its file does not exist (the credential folder is
  // created all the same). A cached secret is returned without touching anything.
  CredentialResult<std::optional<std::string>> read_credential(const std::filesystem::path& key_folder,
                                                               std::string_view name);
  // Seals `value` and stores it (a temp file renamed over the old one, 0600). Writing
  // the cached value again does nothing.
  CredentialResult<void> write_credential(const std::filesystem::path& key_folder, std::string_view name,
                                          std::string_view value);

  const std::filesystem::path& sealer() const { return sealer_; }

  // Marks the cache as broken, as a holder that ended abnormally would (tests).
  void poison_for_test();

 private:
  // The folder's path text and the name, compared byte for byte.
  using Key = std::pair<std::string, std::string>;
  std::filesystem::path sealer_;
  os::Poisonable<std::map<Key, std::string>> cache_;
};

// The sealer beside the running program (/proc/self/exe's folder), never looked up in PATH.
std::filesystem::path sealer_beside_program();

// The process-wide store, with the sealer beside the program.
CredentialStore& credential_store();

}  // namespace tovi::cloud_model
