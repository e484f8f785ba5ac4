#include "framework/window/window_builder.h"

#include <fmt/format.h>

#include "framework/app/app_core.h"
#include "framework/config/acl.h"
#include "framework/config/context.h"

namespace tovi::framework {

Result<url::Url> resolve_webview_url(const WebviewUrl& target) {
  if (target.kind == WebviewUrl::Kind::external) {
    if (!target.external) return fail(ErrorCode::failed, "the window has no URL");
    return *target.external;
  }
  std::string_view path = target.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  // The local page checks accept only the root, which serves index.html.
  if (path == "index.html") path = {};
  auto parsed = url::Url::parse(fmt::format("{}://{}/{}", local_asset_scheme, local_asset_host, path));
  if (!parsed) return fail(ErrorCode::failed, fmt::format("invalid window URL \"{}\"", target.path));
  return *parsed;
}

WindowBuilder::WindowBuilder(App app, std::string label, WebviewUrl url) : app_(std::move(app)) {
  plan_.label = std::move(label);
  plan_.url = std::move(url);
}

Result<WindowBuilder> WindowBuilder::from_config(App app, const WindowConfig& config) {
  WebviewUrl target = WebviewUrl::app(config.url);
  if (auto absolute = url::Url::parse(config.url)) target = WebviewUrl::to(*absolute);
  WindowBuilder b(std::move(app), config.label, std::move(target));
  WindowPlan& s = b.plan_;
  if (s.label.empty()) return fail(ErrorCode::failed, "a window needs a label");
  s.title = config.title;
  s.inner_size = {config.width, config.height};
  if (config.min_width || config.min_height)
    s.min_inner_size = Size{config.min_width.value_or(0), config.min_height.value_or(0)};
  if (config.max_width || config.max_height)
    s.max_inner_size = Size{config.max_width.value_or(0), config.max_height.value_or(0)};
  if (config.x && config.y) s.position = std::pair{*config.x, *config.y};
  s.center = config.center;
  s.resizable = config.resizable;
  s.maximizable = config.maximizable;
  s.minimizable = config.minimizable;
  s.closable = config.closable;
  s.focused = config.focus;
  s.visible = config.visible;
  s.decorations = config.decorations;
  s.maximized = config.maximized;
  s.fullscreen = config.fullscreen;
  s.always_on_top = config.always_on_top;
  s.skip_taskbar = config.skip_taskbar;
  s.zoom_hotkeys = config.zoom_hotkeys;
  s.devtools = config.devtools.value_or(false);
  s.drag_drop = config.drag_drop;
  s.user_agent = config.user_agent;
  if (config.data_directory) s.data_directory = std::filesystem::path(*config.data_directory);
  return b;
}

WindowBuilder& WindowBuilder::url(WebviewUrl target) { plan_.url = std::move(target); return *this; }
WindowBuilder& WindowBuilder::title(std::string title) { plan_.title = std::move(title); return *this; }
WindowBuilder& WindowBuilder::inner_size(double w, double h) { plan_.inner_size = {w, h}; return *this; }
WindowBuilder& WindowBuilder::min_inner_size(double w, double h) { plan_.min_inner_size = Size{w, h}; return *this; }
WindowBuilder& WindowBuilder::max_inner_size(double w, double h) { plan_.max_inner_size = Size{w, h}; return *this; }
WindowBuilder& WindowBuilder::position(double x, double y) { plan_.position = std::pair{x, y}; return *this; }
WindowBuilder& WindowBuilder::center(bool on) { plan_.center = on; return *this; }
WindowBuilder& WindowBuilder::resizable(bool on) { plan_.resizable = on; return *this; }
WindowBuilder& WindowBuilder::maximizable(bool on) { plan_.maximizable = on; return *this; }
WindowBuilder& WindowBuilder::minimizable(bool on) { plan_.minimizable = on; return *this; }
WindowBuilder& WindowBuilder::closable(bool on) { plan_.closable = on; return *this; }
WindowBuilder& WindowBuilder::focused(bool on) { plan_.focused = on; return *this; }
WindowBuilder& WindowBuilder::visible(bool on) { plan_.visible = on; return *this; }
WindowBuilder& WindowBuilder::decorations(bool on) { plan_.decorations = on; return *this; }
WindowBuilder& WindowBuilder::maximized(bool on) { plan_.maximized = on; return *this; }
WindowBuilder& WindowBuilder::always_on_top(bool on) { plan_.always_on_top = on; return *this; }
WindowBuilder& WindowBuilder::data_directory(std::filesystem::path dir) { plan_.data_directory = std::move(dir); return *this; }

WindowBuilder& WindowBuilder::initialization_script(std::string source, bool main_frame_only) {
  plan_.init_scripts.push_back(InitScript{std::move(source), main_frame_only});
  return *this;
}

WindowBuilder& WindowBuilder::page_bridge(bool on) { plan_.page_bridge = on; return *this; }
WindowBuilder& WindowBuilder::on_page_load(PageLoadHook hook) { plan_.on_page_load = std::move(hook); return *this; }
WindowBuilder& WindowBuilder::on_navigation(NavigationHook hook) { plan_.on_navigation = std::move(hook); return *this; }
WindowBuilder& WindowBuilder::guard_navigation(NavigationRule rule) {
  plan_.guarded_navigation = std::move(rule);
  return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHook hook) { plan_.on_new_window = std::move(hook); return *this; }

Result<Window> WindowBuilder::build() {
  if (!app_.is_main_thread()) return fail(ErrorCode::failed, "windows can be built on the main thread only");
  if (auto first = resolve_webview_url(plan_.url); !first) return tl::unexpected(first.error());
  auto& core = app_.core();
  if (auto reserved = core.reserve_label(plan_.label); !reserved) return tl::unexpected(reserved.error());
  WindowPlan plan = plan_;
  core.prepare_window(plan);
  auto created = core.backend().create_window(std::move(plan));
  if (!created) {
    core.release_label(plan_.label);
    return tl::unexpected(created.error());
  }
  core.register_window(plan_.label, *created);
  return Window(std::move(*created));
}

}  // namespace tovi::framework
