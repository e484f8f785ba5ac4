#pragma once

// The release manifest the updater reads: {"version", "notes", "pub_date", "platforms":
// {"linux-x86_64": {"url", "signature"}}}, or "url" and "signature" at the top level when
// there is no "platforms". "version" is a strict semantic version of at most 128 bytes (it
// reaches every status reply and the dialog), kept as its text; "notes" and "pub_date" are
// not read. "signature" is the base64 of a whole .minisig file.

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/error.h"
#include "framework/update/semver.h"
#include "url/url.h"

namespace tovi::framework {

// The manifest key of the platform this build runs on.
inline constexpr std::string_view updater_target = "linux-x86_64";
inline constexpr std::size_t manifest_version_limit = 128;

struct UpdateManifest {
  std::string version;  // the manifest's text
  SemVer parsed_version;
  url::Url download_url;
  std::string signature;
};

// The manifest's text, as the release host sent it.
[[nodiscard]] Result<UpdateManifest> read_update_manifest(std::string_view text);

}  // namespace tovi::framework
