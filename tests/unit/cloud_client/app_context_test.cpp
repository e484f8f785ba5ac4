// The program's built-in context: its configuration, embedded local page, script hashes,
// the content security policy its documents are served with, and the command grants the
// ACL resolves from its capabilities.

#include "cloud_client/app_context.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <sstream>

#include "crypto/base64.h"
#include "framework/config/acl.h"
#include "framework/config/csp.h"
#include "tovi/build_config.h"

namespace tovi::cloud_client {
namespace {

using namespace tovi::framework;

// Built on first use and then shared by all the tests here. They get a const reference, so none of
// them can change what another sees.
const AppContext& context() {
  static const AppContext ctx = built_in_app_context();
  return ctx;
}

// Reads in binary mode so that the bytes compare exactly with the embedded ones. A file that
// cannot be opened records a failure and yields an empty string, and the calling test goes on.
std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(TOVI_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "a-a" into "aa-aa". The searched text must not be empty,
// or the loop would find a match at every step and not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The policy as configured, before any script hash is added. The header test further down spells
// out the served form, so a change here has to be made there as well.
constexpr std::string_view policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// The version is pinned as a literal, as the build constant and as parsed parts, so a new version
// means editing the literals here. The connection info test expects the same "1.0.11" as its
// shellVersion.
TEST(AppConfig, Identity) {
  const AppConfig& c = context().config;
  EXPECT_EQ(c.product_name, "Tovi Bot");
  EXPECT_EQ(c.version, "1.0.11");
  EXPECT_EQ(c.version, build::version);
  EXPECT_EQ(c.identifier, build::identifier);
  EXPECT_EQ(c.identifier.size(), 34u);
  EXPECT_EQ(c.frontend_dist, "frontend");

  const PackageInfo& p = context().package_info;
  EXPECT_EQ(p.name, "Tovi Bot");
  EXPECT_EQ(p.version.major, 1u);
  EXPECT_EQ(p.version.minor, 0u);
  EXPECT_EQ(p.version.patch, 11u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Tovi Bot Desktop");
  EXPECT_EQ(p.crate_name, "vuvavoz");

  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                       "icons/icon.icns", "icons/icon.ico"}));
  ASSERT_EQ(c.bundle.external_bin.size(), 1u);
  // Only the file name is fixed. The directory in front of it may differ from one build to
  // another.
  EXPECT_TRUE(c.bundle.external_bin[0].ends_with("/" + std::string(build::worker_name)));
}

TEST(AppConfig, MainWindow) {
  ASSERT_EQ(context().config.windows.size(), 1u);
  const WindowConfig& w = context().config.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_FALSE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "");
  EXPECT_EQ(w.width, 1109);
  EXPECT_EQ(w.height, 676);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.x);
  EXPECT_FALSE(w.y);
  EXPECT_FALSE(w.prevent_overflow);
  // The loops over flags add no name to the failure, so a failing check says that one of the
  // listed members differs but not which one.
  for (bool on : {w.resizable, w.maximizable, w.minimizable, w.closable, w.focus, w.focusable, w.visible, w.decorations,
                  w.shadow, w.allow_link_preview, w.general_autofill}) {
    EXPECT_TRUE(on);
  }
  for (bool off : {w.drag_drop, w.fullscreen, w.transparent, w.maximized, w.always_on_bottom, w.always_on_top,
                   w.visible_on_all_workspaces, w.content_protected, w.skip_taskbar, w.no_redirection_bitmap,
                   w.accept_first_mouse, w.incognito, w.zoom_hotkeys, w.browser_extensions, w.use_https_scheme,
                   w.javascript_disabled, w.input_accessory_view_disabled, w.limit_navigations_to_app_bound_domains}) {
    EXPECT_FALSE(off);
  }
  // The list holds pointers, so all the members in it must have the same optional type. A setting
  // of another type needs a check of its own.
  for (const auto* unset : {&w.user_agent, &w.window_class_name, &w.theme, &w.tabbing_identifier,
                            &w.additional_browser_args, &w.proxy_url, &w.background_color, &w.data_directory}) {
    EXPECT_FALSE(unset->has_value());
  }
  EXPECT_FALSE(w.devtools);
  EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::default_style);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::overlay);
  // Asserted, because the next lines dereference the optional.
  ASSERT_TRUE(w.traffic_light_position);
  EXPECT_EQ(w.traffic_light_position->x, 16);
  EXPECT_EQ(w.traffic_light_position->y, 18);
  EXPECT_TRUE(w.hidden_title);
}

TEST(AppConfig, SecurityAndPlugins) {
  const AppConfig& c = context().config;
  EXPECT_EQ(c.security.csp, policy);
  EXPECT_EQ(c.security.csp.size(), 93u);

  // plugin() returns a pointer into the configuration, or null for a plugin that is not
  // configured, as the "tray" lookup at the end shows.
  const nlohmann::json* deep_link = c.plugin("deep-link");
  ASSERT_NE(deep_link, nullptr);
  EXPECT_EQ(*deep_link, nlohmann::json::parse(R"({"desktop": {"schemes": []}})"));

  const nlohmann::json* updater = c.plugin("updater");
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(updater->size(), 2u);
  ASSERT_EQ(updater->at("endpoints").size(), 1u);
  EXPECT_EQ(updater->at("endpoints")[0],
            "https://" + std::string(build::release_host) + "/statics/apps/tovi-bot/stable/latest.json");
  // The public key: base64 of a minisign.pub file, a comment line and the key line.
  std::string pubkey = updater->at("pubkey");
  EXPECT_EQ(pubkey.size(), 152u);
  auto decoded = crypto::base64_decode(pubkey);
  ASSERT_TRUE(decoded);
  std::string text(decoded->begin(), decoded->end());
  EXPECT_TRUE(text.starts_with("untrusted comment: ")) << text;
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string key_line = text.substr(newline + 1);
  // The key line may or may not end with a newline. It is cut off so that only base64 text reaches
  // the decoder.
  if (key_line.ends_with("\n")) key_line.pop_back();
  auto key = crypto::base64_decode(key_line);
  ASSERT_TRUE(key);
  // The sum is 2 bytes of algorithm, 8 of key id and 32 of key. An odd length or another prefix
  // would mean that something other than a minisign Ed25519 key had been pasted in.
  EXPECT_EQ(key->size(), 42u);  // "Ed", key id, Ed25519 public key
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');

  EXPECT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugin("tray"), nullptr);
}

TEST(EmbeddedAssets, BrotliRoundTripOfEveryFile) {
  const EmbeddedAssets& assets = context().assets;
  const std::vector<std::string> paths = {"/index.html", "/assets/index-BgMvUImq.css", "/assets/index--5HcYnqA.js",
                                          "/connection.json", "/error-mascot.svg"};
  // Together with the lookups in the loop, the equal count shows that the table holds these files
  // and no others. A new frontend file must be added to the list.
  EXPECT_EQ(assets.table().size(), paths.size());
  for (const auto& path : paths) {
    const EmbeddedAsset* asset = assets.find(path);
    ASSERT_NE(asset, nullptr) << path;
    // The comparison is strict, so an asset that Brotli cannot shrink, such as a tiny or already
    // compressed file, would fail here.
    EXPECT_LT(asset->brotli.size(), asset->size) << path << " is stored compressed";
    auto body = EmbeddedAssets::body(*asset);
    ASSERT_TRUE(body) << body.error().message;
    std::string source = read_source_file("frontend" + path);
    // This source file is a template. The embedded copy has the cloud URL filled in, so the same
    // substitution is made before comparing, and the recorded size is that of the filled-in text.
    if (path == "/connection.json") {
      source = replace_all(source, "@TOVI_CLOUD_APP_URL@", build::cloud_app_url);
    }
    EXPECT_EQ(*body, source) << path;
    EXPECT_EQ(body->size(), asset->size);
  }
  // An empty path and "/" both lead to the index document, and a missing leading slash is
  // tolerated. Upper and lower case are distinct, so "/INDEX.HTML" finds nothing.
  EXPECT_EQ(assets.find("/")->path, "/index.html");
  EXPECT_EQ(assets.find("")->path, "/index.html");
  EXPECT_EQ(assets.find("index.html")->path, "/index.html");
  EXPECT_EQ(assets.find("/missing.js"), nullptr);
  EXPECT_EQ(assets.find("/INDEX.HTML"), nullptr);

  EXPECT_EQ(assets.find("/index.html")->content_type, "text/html");
  EXPECT_EQ(assets.find("/assets/index--5HcYnqA.js")->content_type, "text/javascript");
  EXPECT_EQ(assets.find("/assets/index-BgMvUImq.css")->content_type, "text/css");
  EXPECT_EQ(assets.find("/connection.json")->content_type, "application/json");
  EXPECT_EQ(assets.find("/error-mascot.svg")->content_type, "image/svg+xml");
}

TEST(EmbeddedAssets, ConnectionDataCarriesTheCloudApplicationUrl) {
  auto body = EmbeddedAssets::body(*context().assets.find("/connection.json"));
  ASSERT_TRUE(body);
  auto doc = nlohmann::ordered_json::parse(*body);
  EXPECT_EQ(doc.at("serverOrigin"), build::cloud_app_url);
  EXPECT_EQ(doc.at("apiBasePath"), "/tovi-bot/bot/api");
  // No "@" may be left anywhere in the body, which catches a placeholder that was not filled in.
  // It also means that the data itself cannot contain that character.
  EXPECT_EQ(body->find('@'), std::string::npos);
}

TEST(ScriptHashes, Lists) {
  const auto& global = context().global_script_hashes;
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0], script_hash(read_source_file("frontend/assets/index--5HcYnqA.js")));
  // A CSP source for SHA-256 has 8 characters of opening quote and "sha256-", 44 of base64 for the
  // 32-byte digest and a closing quote: 8 + 44 + 1 = 53.
  EXPECT_EQ(global[0].size(), 53u);

  const auto& per_document = context().document_script_hashes;
  ASSERT_EQ(per_document.size(), 1u);
  // The document must have an entry even though it has no hashes of its own. at() throws if the
  // entry is missing, which fails the test.
  EXPECT_TRUE(per_document.at("/index.html").empty());
}

// The global hash goes into script-src right after 'self', and the other directives stay as
// configured. Only the HTML document carries a policy. The script, style sheet, JSON and image are
// served without one.
TEST(Csp, HeaderOfHtmlAssets) {
  auto response = load_asset(context(), "/");
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->path, "/index.html");
  EXPECT_EQ(response->content_type, "text/html");
  ASSERT_TRUE(response->csp);
  EXPECT_EQ(*response->csp, "default-src 'self'; script-src 'self' " + context().global_script_hashes[0] +
                                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:");

  for (const char* path : {"/assets/index--5HcYnqA.js", "/assets/index-BgMvUImq.css", "/connection.json",
                           "/error-mascot.svg"}) {
    auto r = load_asset(context(), path);
    ASSERT_TRUE(r) << path;
    EXPECT_FALSE(r->csp) << path;
  }
  auto missing = load_asset(context(), "/nope.html");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "not found: /nope.html");
}

std::string host() { return std::string(build::cloud_host); }

// The three command lists match the three kinds of grant: local page, whole cloud host, and
// application path only. AclCheck tests each list as a unit, so a command must sit in the list
// whose grant it has.
const std::vector<std::string> connection_commands = {"cloud_connection_info", "connect_cloud"};
const std::vector<std::string> service_commands = {
    "authorize_business",  "mcp_login",        "model_auth_begin",          "model_auth_finish",
    "model_auth_cancel",   "start_model_channel", "store_model_keys",       "cloud_shell_update_status",
    "cloud_request_shell_update"};
const std::vector<std::string> window_commands = {std::string(window_start_dragging_command),
                                                  std::string(window_toggle_maximize_command)};
// Commands no capability grants: framework components and unknown names.
const std::vector<std::string> other_commands = {
    "plugin:opener|open_url", "plugin:event|listen", "plugin:window|close", "plugin:updater|check",
    "plugin:webview|create_webview", "plugin:log|log", "nonexistent_command", ""};

// Thirteen is two local commands, nine for any path on the cloud host and two window commands for
// the application path. The map pairs each command with the source text of its remote pattern, or
// with "local" when the grant has none.
TEST(AclResolution, GrantsAreTheThirteen) {
  const ResolvedAcl& acl = context().acl.resolved;
  EXPECT_TRUE(acl.has_app_acl);
  EXPECT_TRUE(acl.denied.empty());

  const std::string any_path = "https://" + host() + "/*";
  // The pattern keeps the "/" before the star, so the application URL without a trailing slash
  // does not match it. This is why AclCheck expects services but no window commands for
  // "/tovi-bot/bot".
  const std::string app_path = std::string(build::cloud_app_url) + "/*";
  EXPECT_EQ(app_path, "https://" + host() + "/tovi-bot/bot/*");
  const std::map<std::string, std::string> expected = {
      {"authorize_business", any_path},
      {"cloud_connection_info", "local"},
      {"cloud_request_shell_update", any_path},
      {"cloud_shell_update_status", any_path},
      {"connect_cloud", "local"},
      {"mcp_login", any_path},
      {"model_auth_begin", any_path},
      {"model_auth_cancel", any_path},
      {"model_auth_finish", any_path},
      {"start_model_channel", any_path},
      {"store_model_keys", any_path},
      {std::string(window_toggle_maximize_command), app_path},
      {std::string(window_start_dragging_command), app_path},
  };
  // The size is fixed first, so finding each expected name afterwards proves that there is no
  // further grant.
  ASSERT_EQ(acl.allowed.size(), 13u);
  for (const auto& [command, context_text] : expected) {
    auto it = acl.allowed.find(command);
    ASSERT_NE(it, acl.allowed.end()) << command;
    // A second capability granting the same command would lengthen this list and could widen who
    // may call it, so exactly one grant is required.
    ASSERT_EQ(it->second.size(), 1u) << command;
    const CommandGrant& grant = it->second.front();
    EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << command;
    EXPECT_TRUE(grant.webviews.empty()) << command;
    // is_local() has to be asked first, since remote is dereferenced only for a grant that has
    // one.
    EXPECT_EQ(grant.is_local() ? std::string("local") : grant.remote->source(), context_text) << command;
  }
}

// The four application permissions cover the eleven program commands: 2 + 2 + 2 + 5. The two
// window commands come from framework permissions, which the "cloud-window" capability names at
// the end of this test.
TEST(AclResolution, ManifestsAndCapabilities) {
  const AclData& data = context().acl;
  EXPECT_EQ(data.app_manifest.name, "__app-acl__");
  EXPECT_FALSE(data.app_manifest.default_set);
  EXPECT_TRUE(data.app_manifest.sets.empty());
  ASSERT_EQ(data.app_manifest.permissions.size(), 4u);
  const std::map<std::string, std::vector<std::string>> allowed = {
      {"allow-authorize-business", {"authorize_business", "mcp_login"}},
      {"allow-cloud-connection", {"cloud_connection_info", "connect_cloud"}},
      {"allow-cloud-shell-update", {"cloud_shell_update_status", "cloud_request_shell_update"}},
      {"allow-model-auth",
       {"model_auth_begin", "model_auth_finish", "model_auth_cancel", "start_model_channel", "store_model_keys"}},
  };
  for (const auto& [id, commands] : allowed) {
    ASSERT_TRUE(data.app_manifest.permissions.count(id)) << id;
    // The lists are compared as vectors, so the order of the commands within a permission counts
    // too.
    EXPECT_EQ(data.app_manifest.permissions.at(id).allow, commands) << id;
  }
  for (const auto& [id, p] : data.app_manifest.permissions) EXPECT_TRUE(p.deny.empty()) << id;

  // Only presence is checked here. Further framework manifests do not fail the test, because a
  // manifest by itself grants nothing: the resolved grants are pinned above.
  std::set<std::string> names;
  for (const auto& m : data.framework_manifests) names.insert(m.name);
  for (const char* n : {"core", "core:app", "core:event", "core:image", "core:menu", "core:path", "core:resource",
                        "core:tray", "core:webview", "core:window", "deep-link", "dialog", "log", "notification",
                        "opener", "shell", "updater", "window-state"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }

  const auto& caps = context().config.security.capabilities;
  ASSERT_EQ(caps.size(), 4u);
  const char* ids[] = {"cloud-connection", "cloud-window", "cloud-services", "cloud-shell-update"};
  // The position matters. The first capability is the local one and the other three are remote,
  // and none is both. Inserting or reordering a capability breaks these checks and the index 1
  // used below.
  for (std::size_t i = 0; i < caps.size(); ++i) {
    EXPECT_EQ(caps[i].identifier, ids[i]);
    EXPECT_EQ(caps[i].description, "");
    EXPECT_EQ(caps[i].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(caps[i].webviews.empty());
    EXPECT_FALSE(caps[i].platforms);
    EXPECT_EQ(caps[i].local, i == 0);
    EXPECT_EQ(caps[i].remote.has_value(), i != 0);
  }
  EXPECT_EQ(caps[1].permissions[0].text(), "core:window:allow-start-dragging");
  EXPECT_EQ(caps[1].permissions[1].text(), "core:window:allow-internal-toggle-maximize");
}

// What a caller may run, as a complete statement: a command outside the named groups must be
// refused. The connection and service groups do not overlap, so no page is granted both.
enum class Allowed { connection, services, services_and_window, nothing };

struct CallerCase {
  const char* name;
  std::string window;
  std::string page;  // empty: the page URL is unknown
  Allowed allowed;
};

// Runs every command list against every caller. The port cases show that origins are compared
// after parsing: ":443" is the default for https and is dropped, so the page matches, while
// ":8443" stays and is refused. Query and fragment do not affect the match. A label must match
// whole, so "main2" gets nothing.
TEST(AclCheck, NetEffect) {
  const std::string h = host();
  const std::vector<CallerCase> cases = {
      {"local page root", "main", "tovi://localhost/", Allowed::connection},
      {"local page document", "main", "tovi://localhost/index.html", Allowed::connection},
      {"local page in a login window", "business-login", "tovi://localhost/", Allowed::nothing},
      {"cloud application URL", "main", "https://" + h + "/tovi-bot/bot", Allowed::services},
      {"cloud base", "main", "https://" + h + "/tovi-bot/bot/", Allowed::services_and_window},
      {"cloud page", "main", "https://" + h + "/tovi-bot/bot/chat/1?x=2#m", Allowed::services_and_window},
      {"cloud host root", "main", "https://" + h + "/", Allowed::services},
      {"cloud host, explicit default port", "main", "https://" + h + ":443/tovi-bot/bot/x", Allowed::services_and_window},
      {"cloud host, other port", "main", "https://" + h + ":8443/tovi-bot/bot/x", Allowed::nothing},
      {"cloud host over http", "main", "http://" + h + "/tovi-bot/bot/x", Allowed::nothing},
      {"other host", "main", "https://other.example/tovi-bot/bot/x", Allowed::nothing},
      {"subdomain of the cloud host", "main", "https://x." + h + "/tovi-bot/bot/x", Allowed::nothing},
      {"cloud page in a login window", "business-login", "https://" + h + "/tovi-bot/bot/x", Allowed::nothing},
      {"cloud page in a window labelled like main", "main2", "https://" + h + "/tovi-bot/bot/x", Allowed::nothing},
      {"about:blank", "main", "about:blank", Allowed::nothing},
      {"unknown page", "main", "", Allowed::nothing},
  };
  const ResolvedAcl& acl = context().acl.resolved;

  for (const auto& c : cases) {
    Caller caller;
    // With no page known, only the labels are filled in. The caller is then neither local nor on a
    // remote URL, and is refused although its window is "main".
    if (c.page.empty()) {
      caller.window_label = c.window;
      caller.webview_label = c.window;
    } else {
      auto page = url::Url::parse(c.page);
      ASSERT_TRUE(page) << c.page;
      caller = Caller::for_page(c.window, c.window, *page);
    }
    // Checks a whole group for one outcome. A refusal must also carry the exact message, which
    // names the command as the caller wrote it.
    auto expect = [&](const std::vector<std::string>& commands, bool allowed) {
      for (const auto& command : commands) {
        auto r = check_command(acl, caller, command);
        EXPECT_EQ(r.has_value(), allowed) << c.name << ": " << command;
        if (!r) {
          EXPECT_EQ(r.error().message, fmt::format("Command {} not allowed by ACL", command));
        }
      }
    };
    expect(connection_commands, c.allowed == Allowed::connection);
    expect(service_commands, c.allowed == Allowed::services || c.allowed == Allowed::services_and_window);
    expect(window_commands, c.allowed == Allowed::services_and_window);
    expect(other_commands, false);
  }
}

}  // namespace
}  // namespace tovi::cloud_client
