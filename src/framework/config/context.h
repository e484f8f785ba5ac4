#pragma once

// The application context: the one built-in value handed to the framework before the
// application is built. It carries the configuration, the embedded assets with their
// script hashes, the default window icon, the package information and the access-control
// data. Built once on the start-up thread and never changed afterwards.

#include <tl/expected.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config/acl.h"
#include "framework/error.h"
#include "framework/update/semver.h"

namespace tovi::framework {

// ---------------------------------------------------------------------------------------
// Configuration

enum class TitleBarStyle { visible, transparent, overlay };
enum class ScrollBarStyle { default_style, fluent_overlay };

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

// One window entry. Sizes are logical pixels.
struct WindowConfig {
  // identity and start
  std::string label = "main";
  bool create = true;       // false: the program builds the window itself
  std::string url = "index.html";  // a path among the embedded assets, or an absolute URL
  std::string title;

  // size and place
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  bool center = false;
  std::optional<double> x, y;
  bool prevent_overflow = false;

  // on by default
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool allow_link_preview = true;
  bool general_autofill = true;

  // off by default
  bool drag_drop = false;
  bool fullscreen = false;
  bool transparent = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool no_redirection_bitmap = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool input_accessory_view_disabled = false;
  bool limit_navigations_to_app_bound_domains = false;

  // not set unless given
  std::optional<std::string> user_agent;
  std::optional<std::string> window_class_name;
  std::optional<std::string> theme;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> proxy_url;
  std::optional<std::string> background_color;
  std::optional<std::string> data_directory;
  std::optional<bool> devtools;

  ScrollBarStyle scroll_bar_style = ScrollBarStyle::default_style;

  // macOS title bar only; nothing on this platform reads them.
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  std::optional<LogicalPosition> traffic_light_position;
  bool hidden_title = false;
};

struct SecurityConfig {
  std::string csp;  // the content security policy of documents served from the assets
  std::vector<Capability> capabilities;  // in resolution order
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;  // paths in the build tree
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::string frontend_dist;  // the build output folder the assets came from
  BundleConfig bundle;
  // Component name -> its settings ("deep-link", "updater").
  std::map<std::string, nlohmann::json, std::less<>> plugins;

  const nlohmann::json* plugin(std::string_view name) const {
    auto it = plugins.find(name);
    return it == plugins.end() ? nullptr : &it->second;
  }
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the short name that prefixes log targets and type names
};

// ---------------------------------------------------------------------------------------
// Embedded assets

// One file of the build output, stored Brotli-compressed.
struct EmbeddedAsset {
  std::string_view path;  // request path, e.g. "/index.html"
  std::string_view content_type;
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // decompressed size
};

class EmbeddedAssets {
 public:
  EmbeddedAssets() = default;
  explicit EmbeddedAssets(std::vector<EmbeddedAsset> table);

  // The asset for a request path; "" and "/" give "/index.html". A path without a
  // leading "/" is looked up with one. Query and fragment must be stripped by the caller.
  const EmbeddedAsset* find(std::string_view request_path) const;

  // The decompressed body; fails on a corrupt stream or a size that does not match.
  [[nodiscard]] static Result<std::string> body(const EmbeddedAsset& asset);

  const std::vector<EmbeddedAsset>& table() const { return table_; }

 private:
  std::vector<EmbeddedAsset> table_;
};

// "'sha256-<base64>'" sources for script-src.
using ScriptHashes = std::vector<std::string>;
// Document path -> hashes of that document alone.
using DocumentScriptHashes = std::map<std::string, ScriptHashes, std::less<>>;

// Encoded image bytes (PNG) of the default window icon.
struct WindowIcon {
  std::span<const std::uint8_t> png;
};

// ---------------------------------------------------------------------------------------
// Access control data

struct AclData {
  PermissionManifest app_manifest;                     // "__app-acl__"
  std::vector<PermissionManifest> framework_manifests;  // core, core:window, ...
  ResolvedAcl resolved;
};

// The framework's own permission manifests: the window part's start-dragging and
// maximize-toggle permissions, and empty manifests for the other parts and components.
std::vector<PermissionManifest> framework_permission_manifests();

// ---------------------------------------------------------------------------------------

struct AppContext {
  AppConfig config;
  EmbeddedAssets assets;
  ScriptHashes global_script_hashes;
  DocumentScriptHashes document_script_hashes;
  std::optional<WindowIcon> default_window_icon;
  PackageInfo package_info;
  AclData acl;
};

// ---------------------------------------------------------------------------------------
// Reading the configuration files (JSON), as embedded at build time.

// The application configuration (identity, windows, security, bundle, plugins); the
// capabilities are filled in separately.
[[nodiscard]] Result<AppConfig> parse_app_config(std::string_view json_text);
[[nodiscard]] Result<WindowConfig> parse_window_config(const nlohmann::json& entry);
[[nodiscard]] Result<Capability> parse_capability(std::string_view json_text);
[[nodiscard]] Result<PermissionManifest> parse_permission_manifest(std::string name, std::string_view json_text);

// ---------------------------------------------------------------------------------------
// What the build generates from frontend/ and config/ (cmake/Embed.cmake).

struct GeneratedFile {
  std::string_view name;  // relative to config/, e.g. "capabilities/cloud-window.json"
  std::string_view text;  // after the build settings were substituted
};

struct GeneratedDocumentHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct GeneratedContextData {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> global_script_hashes;
  std::span<const GeneratedDocumentHashes> document_script_hashes;
  std::span<const GeneratedFile> config_files;
  std::span<const std::uint8_t> window_icon_png;  // empty: no default icon
};

// Defined by the program's generated data (cmake/Embed.cmake), not by the framework.
const GeneratedContextData& generated_context_data();

}  // namespace tovi::framework
