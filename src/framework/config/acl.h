#pragma once

// Access control for page commands: permissions (named command lists, collected in
// manifests), capabilities (permissions given to the pages of one origin in named
// windows), and the grants resolved from both, one list per command.
//
// The command bridge calls check_command for every call from a page, before any
// handler runs; a refused call is rejected with "Command <name> not allowed by ACL".
//
// Command keys are the names pages invoke: the program's own commands by their plain
// name ("connect_cloud"), a framework component's command as
// "plugin:<component>|<command>". The window component's two commands the program
// grants are window_start_dragging_command and window_toggle_maximize_command.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config/url_pattern.h"
#include "framework/error.h"
#include "url/url.h"

namespace tovi::framework {

// The program's own manifest; a permission reference without a manifest names it.
inline constexpr std::string_view app_manifest_name = "__app-acl__";

// The window component's commands sent by the framework's drag-region page script.
inline constexpr std::string_view window_start_dragging_command = "plugin:window|start_dragging";
inline constexpr std::string_view window_toggle_maximize_command = "plugin:window|internal_toggle_maximize";

// The framework's internal fetch of channel data; exempt from the check.
inline constexpr std::string_view channel_fetch_command = "plugin:__channel__|fetch";

// The local asset origin: pages of tovi://localhost are the local context.
inline constexpr std::string_view local_asset_scheme = "tovi";
inline constexpr std::string_view local_asset_host = "localhost";

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command keys, in order
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;  // identifiers within the same manifest
};

struct PermissionManifest {
  std::string name;
  std::map<std::string, Permission> permissions;
  std::optional<PermissionSet> default_set;
  std::map<std::string, PermissionSet> sets;
};

// "allow-model-auth" (the program's manifest) or "core:window:allow-start-dragging"
// (manifest "core:window"): the manifest is everything before the last ':'.
struct PermissionRef {
  std::string manifest;
  std::string identifier;

  [[nodiscard]] static Result<PermissionRef> parse(std::string_view text);
  std::string text() const;
  friend bool operator==(const PermissionRef&, const PermissionRef&) = default;
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;   // glob patterns on window labels
  std::vector<std::string> webviews;  // glob patterns on web-view labels
  std::vector<PermissionRef> permissions;
  std::optional<std::vector<std::string>> remote;  // URL pattern texts
  bool local = false;
  std::optional<std::vector<std::string>> platforms;  // none: every platform
};

struct CommandGrant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<UrlPattern> remote;  // none: the local context

  bool is_local() const { return !remote.has_value(); }
};

struct ResolvedAcl {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  // The program has its own manifest, so its commands pass the same test as the
  // framework's.
  bool has_app_acl = false;
};

// Takes the capabilities in order and, within each, its permission references in order;
// every allowed (denied) command of the referenced permission gets one grant per context
// (local when the flag is set, one remote grant per URL pattern). Capabilities limited to
// other platforms are skipped. Fails on an unknown manifest or permission or a bad pattern.
[[nodiscard]] Result<ResolvedAcl> resolve_acl(const std::vector<PermissionManifest>& manifests,
                                              const std::vector<Capability>& capabilities, std::string_view platform);

// Who is calling: the calling window and web view, and the page its web view shows.
struct Caller {
  std::string window_label;
  std::string webview_label;
  bool local = false;                // the page is on the local asset origin
  std::optional<url::Url> page_url;  // the top frame's URL; none = unknown, matches no remote grant

  // local is set when the URL is on tovi://localhost (any path).
  static Caller for_page(std::string window_label, std::string webview_label, const url::Url& page);
};

bool is_local_asset_origin(const url::Url& page);

// Glob match of a label: "*" any run, "?" one character, everything else literal.
bool label_matches(std::string_view pattern, std::string_view label);

// The refusal text: "Command {command} not allowed by ACL".
std::string acl_refusal(std::string_view command);

// Success, or acl_refusal(command). A call is allowed when a grant of the command matches
// the caller (a window pattern matches the window label or a webview pattern the web-view
// label, and the context matches) and no deny grant matches it.
Result<void> check_command(const ResolvedAcl& acl, const Caller& caller, std::string_view command);

}  // namespace tovi::framework
