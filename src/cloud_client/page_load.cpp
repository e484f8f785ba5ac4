#include "cloud_client/page_load.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "cloud_client/connection.h"
#include "cloud_client/shell_parts.h"
#include "cloud_client/url_checks.h"

namespace tovi::cloud_client {

namespace {

// What the watchdog does: the connection is withdrawn and the window goes back to the
// local page, which shows the watchdog's message.
void send_back_to_local_page(framework::App& app) {
  Connection& connection = app.state<Connection>();
  connection.verified.store(false);
  if (auto pending = connection.pending_error.lock()) {
    **pending = std::string(watchdog_message);
  }

  auto main = app.get_window(main_window_label);
  if (!main) return;
  auto root = url::Url::parse(local_page_root);
  if (!root) return;
  (void)main->navigate(*root);
}

}  // namespace

void page_load_watchdog(framework::App app, std::uint64_t expected_generation) {
  if (app.state<Connection>().load_generation.load() != expected_generation) return;
  send_back_to_local_page(app);
}

namespace detail {

void on_cloud_page_load(const framework::Window& window, const url::Url& url, framework::PageLoadKind kind,
                        std::chrono::milliseconds delay) {
  framework::App app = window.app();
  if (kind == framework::PageLoadKind::started) {
    if (auto* hooks = app.try_state<ShellHooks>(); hooks && hooks->abandon_model_sign_in)
      hooks->abandon_model_sign_in(app);
  }
  if (!is_cloud_app_url(url)) return;
  if (kind == framework::PageLoadKind::failed) {
    // WebKit's error page would leave no way back: the window goes back at once, as the
    // watchdog would, and a pending watchdog becomes a no-op.
    app.state<Connection>().load_generation.fetch_add(1);
    send_back_to_local_page(app);
    return;
  }

  const std::uint64_t generation = app.state<Connection>().load_generation.fetch_add(1) + 1;
  if (kind == framework::PageLoadKind::finished) return;

  // Watchdogs are never cancelled: the generation makes every outdated one a no-op,
  // so nothing here keeps a handle.
  try {
    std::thread([app, generation, delay] {
      std::this_thread::sleep_for(delay);
      page_load_watchdog(app, generation);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

}  // namespace detail

void on_cloud_page_load(const framework::Window& window, const url::Url& url, framework::PageLoadKind kind) {
  detail::on_cloud_page_load(window, url, kind, watchdog_delay);
}

}  // namespace tovi::cloud_client
