/*
 * Decides whether a release is acceptable by its version and by the exact place its package is
 * downloaded from. Both rules depend on their arguments alone.
 */
#include "cloud_updates/release_rules.h"

#include <fmt/format.h>

#include <string>

namespace tovi::cloud_updates {

namespace {

bool is_file_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

// Over 1.2.0, release 1.3.0-beta.1 is refused although it ranks higher, because its pre-release
// part is not empty.
bool is_newer_shell_version(const framework::SemVer& current, const framework::SemVer& release) {
  return release.pre.empty() && release > current;
}

bool is_release_channel_url(const url::Url& endpoint, const url::Url& download_url, std::string_view version) {
  const url::Origin origin = download_url.origin();
  if (origin.opaque || !(origin == endpoint.origin())) return false;
  if (download_url.has_credentials()) return false;
  if (download_url.query() || download_url.fragment()) return false;
  const std::string prefix = fmt::format("/statics/apps/tovi-bot/{}/{}/{}/", "win", version, "x86_64");
  const std::string path = download_url.path();
  if (!path.starts_with(prefix)) return false;
  // For version 1.3.0, a path ending in "/win/1.3.0/x86_64/app.exe" leaves "app.exe". A further
  // slash or a percent sign fails the byte test.
  const std::string_view rest = std::string_view(path).substr(prefix.size());
  if (rest.empty()) return false;
  for (char c : rest) {
    if (!is_file_name_byte(c)) return false;
  }
  return true;
}

}  // namespace tovi::cloud_updates
