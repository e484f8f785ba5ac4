#include "framework/config/context.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tovi::framework {

// ---------------------------------------------------------------------------------------
// Embedded assets

EmbeddedAssets::EmbeddedAssets(std::vector<EmbeddedAsset> table) : table_(std::move(table)) {}

const EmbeddedAsset* EmbeddedAssets::find(std::string_view request_path) const {
  std::string path;
  if (request_path.empty() || request_path == "/") {
    path = "/index.html";
  } else if (request_path.front() != '/') {
    path = "/" + std::string(request_path);
  } else {
    path = std::string(request_path);
  }
  for (const auto& asset : table_) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

Result<std::string> EmbeddedAssets::body(const EmbeddedAsset& asset) {
  // One extra byte of room tells a stream longer than recorded from an exact fit.
  std::string out(asset.size + 1, '\0');
  std::size_t decoded = out.size();
  auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return fail(ErrorCode::failed, fmt::format("embedded asset {} is corrupt", asset.path));
  }
  out.resize(decoded);
  return out;
}

// ---------------------------------------------------------------------------------------
// Reading configuration JSON. The files are constants of the build; the reader is strict
// (unknown keys and wrong types are errors) so that a typo fails the build's tests rather
// than silently leaving a default in place.

namespace {

using json = nlohmann::json;

class ObjectReader {
 public:
  ObjectReader(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  bool valid() const { return object_.is_object(); }
  const std::string& where() const { return where_; }

  const json* get(std::string_view key) {
    seen_.insert(std::string(key));
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }

  template <typename T>
  void read(std::string_view key, T& out) {
    const json* v = get(key);
    if (!v) return;
    if constexpr (std::is_same_v<T, bool>) {
      if (!v->is_boolean()) return fail(key, "a boolean");
    } else if constexpr (std::is_same_v<T, double>) {
      if (!v->is_number()) return fail(key, "a number");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v->is_string()) return fail(key, "a string");
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (!v->is_array()) return fail(key, "a list of strings");
      for (const auto& e : *v) {
        if (!e.is_string()) return fail(key, "a list of strings");
      }
    }
    out = v->get<T>();
  }

  template <typename T>
  void read(std::string_view key, std::optional<T>& out) {
    if (!object_.contains(std::string(key))) {
      seen_.insert(std::string(key));
      return;
    }
    T value{};
    read(key, value);
    out = std::move(value);
  }

  void fail(std::string_view key, std::string_view expected) {
    if (error_.empty()) error_ = fmt::format("{}: \"{}\" must be {}", where_, key, expected);
  }

  // The first error, including keys nobody asked for.
  Result<void> finish() {
    if (!error_.empty()) return framework::fail(ErrorCode::failed, error_);
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (!seen_.count(it.key()))
        return framework::fail(ErrorCode::failed, fmt::format("{}: unknown key \"{}\"", where_, it.key()));
    }
    return {};
  }

 private:
  const json& object_;
  std::string where_;
  std::set<std::string> seen_;
  std::string error_;
};

Result<json> parse_json(std::string_view text, std::string_view what) {
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return fail(ErrorCode::failed, fmt::format("{}: not valid JSON", what));
  if (!value.is_object()) return fail(ErrorCode::failed, fmt::format("{}: not a JSON object", what));
  return value;
}

Result<WindowConfig> read_window_config(const json& entry) {
  WindowConfig w;
  ObjectReader r(entry, "window");
  if (!r.valid()) return fail(ErrorCode::failed, "window: not a JSON object");
  r.read("label", w.label);
  r.read("create", w.create);
  r.read("url", w.url);
  r.read("title", w.title);
  r.read("width", w.width);
  r.read("height", w.height);
  r.read("minWidth", w.min_width);
  r.read("minHeight", w.min_height);
  r.read("maxWidth", w.max_width);
  r.read("maxHeight", w.max_height);
  r.read("center", w.center);
  r.read("x", w.x);
  r.read("y", w.y);
  r.read("preventOverflow", w.prevent_overflow);
  r.read("resizable", w.resizable);
  r.read("maximizable", w.maximizable);
  r.read("minimizable", w.minimizable);
  r.read("closable", w.closable);
  r.read("focus", w.focus);
  r.read("focusable", w.focusable);
  r.read("visible", w.visible);
  r.read("decorations", w.decorations);
  r.read("shadow", w.shadow);
  r.read("allowLinkPreview", w.allow_link_preview);
  r.read("generalAutofill", w.general_autofill);
  r.read("dragDropEnabled", w.drag_drop);
  r.read("fullscreen", w.fullscreen);
  r.read("transparent", w.transparent);
  r.read("maximized", w.maximized);
  r.read("alwaysOnBottom", w.always_on_bottom);
  r.read("alwaysOnTop", w.always_on_top);
  r.read("visibleOnAllWorkspaces", w.visible_on_all_workspaces);
  r.read("contentProtected", w.content_protected);
  r.read("skipTaskbar", w.skip_taskbar);
  r.read("noRedirectionBitmap", w.no_redirection_bitmap);
  r.read("acceptFirstMouse", w.accept_first_mouse);
  r.read("incognito", w.incognito);
  r.read("zoomHotkeysEnabled", w.zoom_hotkeys);
  r.read("browserExtensionsEnabled", w.browser_extensions);
  r.read("useHttpsScheme", w.use_https_scheme);
  r.read("javascriptDisabled", w.javascript_disabled);
  r.read("inputAccessoryViewDisabled", w.input_accessory_view_disabled);
  r.read("limitNavigationsToAppBoundDomains", w.limit_navigations_to_app_bound_domains);
  r.read("userAgent", w.user_agent);
  r.read("windowClassname", w.window_class_name);
  r.read("theme", w.theme);
  r.read("tabbingIdentifier", w.tabbing_identifier);
  r.read("additionalBrowserArgs", w.additional_browser_args);
  r.read("proxyUrl", w.proxy_url);
  r.read("backgroundColor", w.background_color);
  r.read("dataDirectory", w.data_directory);
  r.read("devtools", w.devtools);

  std::optional<std::string> scroll, title_bar;
  r.read("scrollBarStyle", scroll);
  r.read("titleBarStyle", title_bar);
  if (scroll) {
    if (*scroll == "default") {
      w.scroll_bar_style = ScrollBarStyle::default_style;
    } else if (*scroll == "fluentOverlay") {
      w.scroll_bar_style = ScrollBarStyle::fluent_overlay;
    } else {
      r.fail("scrollBarStyle", "\"default\" or \"fluentOverlay\"");
    }
  }
  if (title_bar) {
    if (*title_bar == "visible") {
      w.title_bar_style = TitleBarStyle::visible;
    } else if (*title_bar == "transparent") {
      w.title_bar_style = TitleBarStyle::transparent;
    } else if (*title_bar == "overlay") {
      w.title_bar_style = TitleBarStyle::overlay;
    } else {
      r.fail("titleBarStyle", "\"visible\", \"transparent\" or \"overlay\"");
    }
  }
  if (const json* pos = r.get("trafficLightPosition")) {
    if (!pos->is_object() || !pos->contains("x") || !pos->contains("y") || pos->size() != 2 ||
        !(*pos)["x"].is_number() || !(*pos)["y"].is_number()) {
      r.fail("trafficLightPosition", "{\"x\": number, \"y\": number}");
    } else {
      w.traffic_light_position = LogicalPosition{(*pos)["x"].get<double>(), (*pos)["y"].get<double>()};
    }
  }
  r.read("hiddenTitle", w.hidden_title);

  if (auto done = r.finish(); !done) return tl::unexpected(done.error());
  if (w.label.empty()) return fail(ErrorCode::failed, "window: empty label");
  if (w.width <= 0 || w.height <= 0)
    return fail(ErrorCode::failed, fmt::format("window {}: size must be positive", w.label));
  return w;
}

Result<AppConfig> read_app_config(std::string_view json_text) {
  auto doc = parse_json(json_text, "app.json");
  if (!doc) return tl::unexpected(doc.error());

  AppConfig config;
  ObjectReader top(*doc, "app.json");
  top.read("productName", config.product_name);
  top.read("version", config.version);
  top.read("identifier", config.identifier);
  top.get("package");  // the package information, read by the program's context builder

  if (const json* build = top.get("build")) {
    ObjectReader r(*build, "app.json build");
    if (!r.valid()) return fail(ErrorCode::failed, "app.json: \"build\" must be an object");
    r.read("frontendDist", config.frontend_dist);
    if (auto done = r.finish(); !done) return tl::unexpected(done.error());
  }

  if (const json* app = top.get("app")) {
    ObjectReader r(*app, "app.json app");
    if (!r.valid()) return fail(ErrorCode::failed, "app.json: \"app\" must be an object");
    if (const json* windows = r.get("windows")) {
      if (!windows->is_array()) return fail(ErrorCode::failed, "app.json: \"windows\" must be a list");
      for (const auto& entry : *windows) {
        auto w = read_window_config(entry);
        if (!w) return tl::unexpected(w.error());
        config.windows.push_back(std::move(*w));
      }
    }
    if (const json* security = r.get("security")) {
      ObjectReader s(*security, "app.json security");
      if (!s.valid()) return fail(ErrorCode::failed, "app.json: \"security\" must be an object");
      s.read("csp", config.security.csp);
      s.get("capabilities");  // identifiers, resolved against the capability files
      if (auto done = s.finish(); !done) return tl::unexpected(done.error());
    }
    if (auto done = r.finish(); !done) return tl::unexpected(done.error());
  }

  if (const json* bundle = top.get("bundle")) {
    ObjectReader r(*bundle, "app.json bundle");
    if (!r.valid()) return fail(ErrorCode::failed, "app.json: \"bundle\" must be an object");
    r.read("icon", config.bundle.icons);
    r.read("externalBin", config.bundle.external_bin);
    if (auto done = r.finish(); !done) return tl::unexpected(done.error());
  }

  if (const json* plugins = top.get("plugins")) {
    if (!plugins->is_object()) return fail(ErrorCode::failed, "app.json: \"plugins\" must be an object");
    for (auto it = plugins->begin(); it != plugins->end(); ++it) config.plugins.emplace(it.key(), it.value());
  }

  if (auto done = top.finish(); !done) return tl::unexpected(done.error());
  if (config.product_name.empty() || config.identifier.empty() || config.version.empty()) {
    return fail(ErrorCode::failed, "app.json: productName, version and identifier are required");
  }
  return config;
}

Result<Capability> read_capability(std::string_view json_text) {
  auto doc = parse_json(json_text, "capability");
  if (!doc) return tl::unexpected(doc.error());
  Capability cap;
  ObjectReader r(*doc, "capability");
  r.read("identifier", cap.identifier);
  r.read("description", cap.description);
  r.read("local", cap.local);
  r.read("windows", cap.windows);
  r.read("webviews", cap.webviews);
  std::vector<std::string> permissions;
  r.read("permissions", permissions);
  if (const json* remote = r.get("remote")) {
    ObjectReader rr(*remote, "capability remote");
    if (!rr.valid()) return fail(ErrorCode::failed, "capability: \"remote\" must be an object");
    std::vector<std::string> urls;
    rr.read("urls", urls);
    if (auto done = rr.finish(); !done) return tl::unexpected(done.error());
    cap.remote = std::move(urls);
  }
  r.read("platforms", cap.platforms);
  if (auto done = r.finish(); !done) return tl::unexpected(done.error());
  if (cap.identifier.empty()) return fail(ErrorCode::failed, "capability: missing identifier");
  for (const auto& text : permissions) {
    auto ref = PermissionRef::parse(text);
    if (!ref) return fail(ErrorCode::failed, fmt::format("capability \"{}\": {}", cap.identifier, ref.error().message));
    cap.permissions.push_back(std::move(*ref));
  }
  return cap;
}

Result<PermissionManifest> read_permission_manifest(std::string name, std::string_view json_text) {
  auto doc = parse_json(json_text, name);
  if (!doc) return tl::unexpected(doc.error());
  PermissionManifest manifest;
  manifest.name = std::move(name);
  ObjectReader r(*doc, manifest.name);

  auto read_set = [&](const json& value) -> Result<PermissionSet> {
    PermissionSet set;
    ObjectReader s(value, manifest.name + " set");
    if (!s.valid()) return fail(ErrorCode::failed, manifest.name + ": a permission set must be an object");
    s.read("identifier", set.identifier);
    s.read("permissions", set.permissions);
    s.get("description");
    if (auto done = s.finish(); !done) return tl::unexpected(done.error());
    return set;
  };

  if (const json* permissions = r.get("permissions")) {
    if (!permissions->is_array()) return fail(ErrorCode::failed, manifest.name + ": \"permissions\" must be a list");
    for (const auto& entry : *permissions) {
      Permission p;
      ObjectReader pr(entry, manifest.name + " permission");
      if (!pr.valid()) return fail(ErrorCode::failed, manifest.name + ": a permission must be an object");
      pr.read("identifier", p.identifier);
      pr.get("description");
      if (const json* commands = pr.get("commands")) {
        ObjectReader cr(*commands, manifest.name + " commands");
        if (!cr.valid()) return fail(ErrorCode::failed, manifest.name + ": \"commands\" must be an object");
        cr.read("allow", p.allow);
        cr.read("deny", p.deny);
        if (auto done = cr.finish(); !done) return tl::unexpected(done.error());
      }
      if (auto done = pr.finish(); !done) return tl::unexpected(done.error());
      if (p.identifier.empty() || !PermissionRef::parse(p.identifier)) {
        return fail(ErrorCode::failed,
                    fmt::format("{}: invalid permission identifier \"{}\"", manifest.name, p.identifier));
      }
      std::string id = p.identifier;
      if (!manifest.permissions.emplace(id, std::move(p)).second) {
        return fail(ErrorCode::failed, fmt::format("{}: duplicate permission \"{}\"", manifest.name, id));
      }
    }
  }
  if (const json* def = r.get("default")) {
    auto set = read_set(*def);
    if (!set) return tl::unexpected(set.error());
    manifest.default_set = std::move(*set);
  }
  if (const json* sets = r.get("sets")) {
    if (!sets->is_array()) return fail(ErrorCode::failed, manifest.name + ": \"sets\" must be a list");
    for (const auto& entry : *sets) {
      auto set = read_set(entry);
      if (!set) return tl::unexpected(set.error());
      std::string id = set->identifier;
      manifest.sets.emplace(id, std::move(*set));
    }
  }
  if (auto done = r.finish(); !done) return tl::unexpected(done.error());
  return manifest;
}

}  // namespace

Result<WindowConfig> parse_window_config(const json& entry) { return read_window_config(entry); }
Result<AppConfig> parse_app_config(std::string_view json_text) { return read_app_config(json_text); }
Result<Capability> parse_capability(std::string_view json_text) { return read_capability(json_text); }
Result<PermissionManifest> parse_permission_manifest(std::string name, std::string_view json_text) {
  return read_permission_manifest(std::move(name), json_text);
}

// ---------------------------------------------------------------------------------------
// The framework's own manifests. The program uses only the window part's two permissions;
// the other parts and components grant nothing through the program's capabilities.

std::vector<PermissionManifest> framework_permission_manifests() {
  std::vector<PermissionManifest> manifests;
  for (const char* name : {"core", "core:app", "core:event", "core:image", "core:menu", "core:path", "core:resource",
                           "core:tray", "core:webview", "core:window", "deep-link", "dialog", "log", "notification",
                           "opener", "shell", "updater", "window-state"}) {
    manifests.push_back(PermissionManifest{name, {}, std::nullopt, {}});
  }
  auto& window = *std::find_if(manifests.begin(), manifests.end(), [](auto& m) { return m.name == "core:window"; });
  window.permissions.emplace("allow-start-dragging",
                             Permission{"allow-start-dragging", {std::string(window_start_dragging_command)}, {}});
  window.permissions.emplace(
      "allow-internal-toggle-maximize",
      Permission{"allow-internal-toggle-maximize", {std::string(window_toggle_maximize_command)}, {}});
  return manifests;
}

}  // namespace tovi::framework
