#pragma once

// What counts as an acceptable release: the version rule (applied by the updater to the
// manifest's version) and the channel rule (applied by the program to the offered update).

#include <string_view>

#include "framework/update/semver.h"
#include "url/url.h"

namespace tovi::cloud_updates {

// The release has no pre-release part and ranks above the running version; an equal
// version is not newer.
bool is_newer_shell_version(const framework::SemVer& current, const framework::SemVer& release);

// The package lies on the endpoint's origin, without credentials, query or fragment, as one
// plain file name directly in /statics/apps/tovi-bot/win/<version>/x86_64/.
bool is_release_channel_url(const url::Url& endpoint, const url::Url& download_url, std::string_view version);

}  // namespace tovi::cloud_updates
