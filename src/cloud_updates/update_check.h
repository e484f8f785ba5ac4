#pragma once

// One release check, the hourly loop, and the start of shell updates from the setup step.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app/app.h"
#include "framework/error.h"
#include "framework/update/updater.h"

namespace tovi::cloud_updates {

inline constexpr std::string_view endpoint_unavailable_message = "Shell update endpoint is unavailable.";
inline constexpr std::string_view check_time_message = "Could not determine the update check time.";
inline constexpr std::string_view updater_unavailable_message = "Shell updater is unavailable.";
inline constexpr std::string_view check_failed_message = "Could not check for a desktop update.";
inline constexpr std::string_view outside_channel_message = "The desktop update points outside this release channel.";

inline constexpr std::chrono::seconds update_check_timeout{30};
inline constexpr std::chrono::seconds update_check_interval{3600};

// The updater entry's first endpoint with the cache-buster pair t=<ms since the epoch>,
// checked through a new updater; an offered update must pass the channel rule. Blocking.
framework::Result<std::optional<framework::Update>> check_shell_update(const framework::App& app);

// The configured endpoint with t=<milliseconds> appended to its query.
url::Url with_cache_buster(const url::Url& endpoint, std::chrono::system_clock::duration since_epoch);

// Runs the application's exit clean-up (before the installer takes over).
void shell_update_exit_hook(const framework::App& app);

// start_shell_updates (commands.h) with its settings: without an "updater" entry, nothing.
// Otherwise registers the updater component (with `options`) and the dialog component (an
// error of either is returned) and starts the check loop: a check at once, then `interval`
// after each check has ended.
framework::Result<void> start_shell_updates_every(framework::App& app, std::chrono::milliseconds interval,
                                                  framework::UpdaterOptions options);

}  // namespace tovi::cloud_updates
