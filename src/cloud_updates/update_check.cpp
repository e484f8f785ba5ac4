/*
 * Asks the configured update endpoint for a newer release, at start and again after each interval.
 * start_shell_updates_every registers the components and spawns the loop, which runs the blocking
 * check through run_blocking and hands successful results to the CloudUpdates state. An offer
 * passes two filters: the version rule inside the updater, then the channel rule here. Inner
 * errors of a check are replaced by the fixed messages of the header.
 */
#include "cloud_updates/update_check.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud_updates/cloud_updates.h"
#include "cloud_updates/release_rules.h"
#include "framework/app/runtime.h"
#include "framework/config/context.h"
#include "framework/desktop/dialog_component.h"

namespace tovi::cloud_updates {

namespace {

tl::unexpected<framework::Error> fail(std::string_view message) {
  return framework::fail(framework::ErrorCode::failed, std::string(message));
}

// Uses the first endpoint alone, whatever follows it in the array. The emptiness test has to come
// before [0], because indexing a const JSON array is unchecked.
std::optional<url::Url> configured_endpoint(const framework::App& app) {
  const nlohmann::json* entry = app.config().plugin("updater");
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  auto endpoints = entry->find("endpoints");
  if (endpoints == entry->end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string()) {
    return std::nullopt;
  }
  return url::Url::parse((*endpoints)[0].get<std::string>());
}

// Both parameters are taken by value, so the coroutine frame owns them across every suspension.
asio::awaitable<void> shell_update_loop(framework::App app, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto check = [app] { return check_shell_update(app); };
    auto result = co_await app.runtime().run_blocking(std::move(check));
    // A failed check is dropped; the next one is an interval later.
    if (result) (void)app.state<CloudUpdates>().record_check_result(*result);
    // Armed only once the check has ended, so checks never overlap: with a 3600 s interval and a
    // check of 20 s, starts lie 3620 s apart.
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// The time must not be negative, as the unsigned casts would wrap; check_shell_update refuses such
// a clock first. For 1700000000.123456789 s the parts are 1700000000 s and 123456789 ns, giving
// t=1700000000123.
url::Url with_cache_buster(const url::Url& endpoint, std::chrono::system_clock::duration since_epoch) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const auto millis = static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
  const std::string pair = url::form_urlencode({{"t", std::to_string(millis)}});
  const std::string& query = endpoint.query().value_or(std::string());
  // Joining a reference that is only a query keeps the path but replaces the old query, so the
  // existing pairs are put back in front: "a=1" becomes "?a=1&t=5", and an empty or absent query
  // becomes "?t=5".
  auto joined = endpoint.join("?" + (query.empty() ? pair : query + "&" + pair));
  return joined ? *joined : endpoint;
}

framework::Result<std::optional<framework::Update>> check_shell_update(const framework::App& app) {
  auto endpoint = configured_endpoint(app);
  if (!endpoint) return fail(endpoint_unavailable_message);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return fail(check_time_message);
  const url::Url checked = with_cache_buster(*endpoint, now);

  auto builder = framework::updater_builder(app);
  if (!builder) return fail(updater_unavailable_message);
  if (!builder->set_endpoints({checked})) return fail(endpoint_unavailable_message);
  builder->timeout(update_check_timeout)
      .on_before_exit([app] { shell_update_exit_hook(app); })
      .version_comparator(is_newer_shell_version);
  auto updater = builder->build();
  if (!updater) return fail(updater_unavailable_message);

  auto update = updater->check();
  if (!update) return fail(check_failed_message);
  // An empty optional is a successful check with nothing on offer and skips the channel rule.
  if (*update && !is_release_channel_url(checked, (*update)->download_url, (*update)->version)) {
    return fail(outside_channel_message);
  }
  return std::move(*update);
}

void shell_update_exit_hook(const framework::App& app) { app.cleanup_before_exit(); }

framework::Result<void> start_shell_updates_every(framework::App& app, std::chrono::milliseconds interval,
                                                  framework::UpdaterOptions options) {
  if (app.config().plugin("updater") == nullptr) return {};
  // An error of either component returns before the loop is spawned.
  if (auto added = app.add_component(framework::updater_component(std::move(options))); !added)
    return tl::unexpected(added.error());
  if (auto added = app.add_component(framework::dialog_component()); !added) return tl::unexpected(added.error());
  // The loop outlives this call, so it gets its own handle instead of the caller's reference.
  framework::App loop_app = app;
  app.runtime().spawn([loop_app, interval] { return shell_update_loop(loop_app, interval); });
  return {};
}

}  // namespace tovi::cloud_updates
