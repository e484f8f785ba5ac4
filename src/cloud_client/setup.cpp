#include "cloud_client/setup.h"

#include "cloud_client/connection.h"
#include "cloud_client/page_load.h"
#include "cloud_client/page_scripts.h"
#include "cloud_client/shell_parts.h"
#include "cloud_client/stored_connection.h"
#include "cloud_client/tray_image.h"
#include "cloud_client/url_checks.h"
#include "cloud_client/window_handlers.h"
#include "cloud_client/window_policy.h"
#include "crypto/random.h"
#include "framework/config/context.h"
#include "framework/desktop/menu.h"
#include "framework/window/window_builder.h"
#include "logging/log.h"
#include "tovi/build_config.h"

namespace tovi::cloud_client {

using framework::ErrorCode;
using framework::fail;

framework::Result<void> setup_app(framework::App& app) {
  logging::info(logging::target::cloud_client, "[cloud-client] started version={} platform={}", build::version,
                build::platform);

  if (auto* hooks = app.try_state<ShellHooks>(); hooks && hooks->start_shell_updates) {
    if (auto started = hooks->start_shell_updates(app); !started) return tl::unexpected(started.error());
  }

  auto stored = load_stored_connection(app);
  if (!stored) return tl::unexpected(stored.error());
  const Profile profile = *stored ? (*stored)->profile : crypto::random_array<16>();

  Connection& connection = app.state<Connection>();
  {
    auto guard = connection.profile.lock();
    if (!guard) return fail(ErrorCode::failed, std::string(invalid_connection_state_message));
    **guard = profile;
  }
  {
    auto guard = connection.stored.lock();
    if (!guard) return fail(ErrorCode::failed, std::string(invalid_connection_state_message));
    **guard = *stored;
  }

  const auto& windows = app.config().windows;
  if (windows.empty()) return fail(ErrorCode::failed, std::string(missing_window_message));
  framework::WindowConfig config = windows.front();
  config.url = "index.html";

  framework::App navigation_app = app;
  framework::App new_window_app = app;

  auto builder = framework::WindowBuilder::from_config(app, config);
  if (!builder) return tl::unexpected(builder.error());
  auto data_dir = app.app_data_dir();
  if (!data_dir) return tl::unexpected(data_dir.error());
  builder->data_directory(*data_dir / "webviews" / hex_lower(profile));

  // The hook allows only the local page and the cloud application; every other top-level
  // load is refused before it starts.
  auto cloud_base = cloud_base_url();
  if (!cloud_base) return tl::unexpected(cloud_base.error());
  builder->guard_navigation(cloud_navigation_rule());

  const bool updater = app.config().plugin("updater") != nullptr;
  builder->initialization_script(std::string(abort_signal_any_polyfill()), true)
      .initialization_script(std::string(updater_flag_script(updater)), true)
      .on_page_load(on_cloud_page_load)
      .on_navigation([navigation_app](const url::Url& target) { return allow_cloud_navigation(navigation_app, target); })
      .on_new_window([new_window_app](const url::Url& target, const framework::NewWindowFeatures& features) {
        return deny_new_window(new_window_app, target, features);
      })
      .initialization_script(std::string(cloud_client_script()), true);
  if (auto window = builder->build(); !window) return tl::unexpected(window.error());

  auto menu = framework::default_app_menu(app);
  if (!menu) return tl::unexpected(menu.error());
  if (auto set = app.set_menu(std::move(*menu)); !set) return tl::unexpected(set.error());

  framework::TrayIconOptions tray;
  tray.id = std::string(tray_icon_id);
  const auto& pixels = tray_image();
  tray.image = framework::TrayImage{std::vector<std::uint8_t>(pixels.begin(), pixels.end()), tray_image_size,
                                    tray_image_size};
  tray.tooltip = std::string(tray_tooltip);
  tray.menu = {
      framework::TrayMenuItem{std::string(tray_open_id), "Open Tovi Bot", true, std::nullopt},
      framework::TrayMenuItem{std::string(tray_quit_id), "Quit", true, std::string("CmdOrCtrl+KeyQ")},
  };
  framework::App tray_app = app;
  tray.on_menu_event = [tray_app](const std::string& id) { on_tray_menu_event(tray_app, id); };
  if (auto icon = app.add_tray_icon(std::move(tray)); !icon) return tl::unexpected(icon.error());
  return {};
}

}  // namespace tovi::cloud_client
