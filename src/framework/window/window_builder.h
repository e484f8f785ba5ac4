#pragma once

// Builds an application window with its one web view. Everything here is plain data
// until build(), which runs on the main thread and hands the plan to the backend.

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/app/app.h"
#include "framework/app/hooks.h"
#include "framework/window/navigation_rule.h"
#include "framework/window/window.h"
#include "url/url.h"

namespace tovi::framework {

struct WindowConfig;  // framework/config/context.h: one configured window

// What the web view opens first: a page of the embedded assets (served from the local
// asset origin) or an outside URL.
struct WebviewUrl {
  enum class Kind { app, external };
  Kind kind = Kind::app;
  std::string path = "index.html";  // for app: "index.html" (or "" / "/") opens the root
  std::optional<url::Url> external;

  static WebviewUrl app(std::string path) { return {Kind::app, std::move(path), std::nullopt}; }
  static WebviewUrl to(url::Url u) { return {Kind::external, {}, std::move(u)}; }
};

// The URL a WebviewUrl resolves to: an app path is served from the local asset origin
// tovi://localhost/ (framework/config/acl.h), "index.html" at the root.
[[nodiscard]] Result<url::Url> resolve_webview_url(const WebviewUrl& target);

struct InitScript {
  std::string source;
  bool main_frame_only = true;
};

struct Size {
  double width = 0;
  double height = 0;
};

// Every setting a window can take. Sizes are logical pixels.
struct WindowPlan {
  std::string label;
  WebviewUrl url;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  std::optional<Size> max_inner_size;
  std::optional<std::pair<double, double>> position;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focused = true;
  bool visible = true;
  bool decorations = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys = false;
  bool devtools = false;
  // Files dragged in from other programs may be dropped on the page.
  bool drag_drop = false;
  // Page console messages go to the process's standard output (diagnostics; off unless asked).
  bool console_to_stdout = false;
  std::optional<std::string> user_agent;
  std::optional<std::filesystem::path> data_directory;  // none: the framework's default
  std::vector<InitScript> init_scripts;                 // in the order added
  // Off: the documents get no page bridge and none of the window's scripts (login windows
  // of outside sites, which must not reach any command); only a navigation guard's own
  // script runs, in an isolated world.
  bool page_bridge = true;
  PageLoadHook on_page_load;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  // Top-level navigations decided before anything starts: one the rule does not allow is
  // stopped in the page (or, where the page cannot stop it, before its request is sent)
  // and its URL goes to the navigation hook. The rule allows at least every URL the hook
  // may allow; the hook decides those as usual. None: every load is decided as usual.
  std::optional<NavigationRule> guarded_navigation;
};

class WindowBuilder {
 public:
  WindowBuilder(App app, std::string label, WebviewUrl url);
  // Every setting of a configured window (label, url, title, sizes, flags ...).
  [[nodiscard]] static Result<WindowBuilder> from_config(App app, const WindowConfig& config);

  WindowBuilder& url(WebviewUrl target);
  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& max_inner_size(double width, double height);
  WindowBuilder& position(double x, double y);
  WindowBuilder& center(bool on = true);
  WindowBuilder& resizable(bool on);
  WindowBuilder& maximizable(bool on);
  WindowBuilder& minimizable(bool on);
  WindowBuilder& closable(bool on);
  WindowBuilder& focused(bool on);
  WindowBuilder& visible(bool on);
  WindowBuilder& decorations(bool on);
  WindowBuilder& maximized(bool on);
  WindowBuilder& always_on_top(bool on);
  WindowBuilder& data_directory(std::filesystem::path dir);
  // Runs at document start, in the order added; main_frame_only keeps it out of frames.
  WindowBuilder& initialization_script(std::string source, bool main_frame_only = true);
  // Off: no page bridge and none of the window's scripts (init scripts are dropped).
  WindowBuilder& page_bridge(bool on);
  WindowBuilder& on_page_load(PageLoadHook hook);
  WindowBuilder& on_navigation(NavigationHook hook);
  WindowBuilder& on_new_window(NewWindowHook hook);
  // See WindowPlan::guarded_navigation.
  WindowBuilder& guard_navigation(NavigationRule rule);

  const WindowPlan& plan() const { return plan_; }
  WindowPlan& plan() { return plan_; }

  // Main thread only. Fails for a label already in use, a bad URL, or a backend error.
  // The window lives on after the handle is dropped.
  [[nodiscard]] Result<Window> build();

 private:
  App app_;
  WindowPlan plan_;
};

}  // namespace tovi::framework
