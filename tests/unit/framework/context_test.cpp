#include "framework/context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cloud_client/app_context.h"
#include "crypto/base64.h"
#include "framework/csp.h"
#include "tovi/build_config.h"

namespace tovi::framework {
namespace {

const AppContext& context() {
  static const AppContext ctx = cloud_client::built_in_app_context();
  return ctx;
}

std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(TOVI_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

constexpr std::string_view policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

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
  for (const auto* unset : {&w.user_agent, &w.window_class_name, &w.theme, &w.tabbing_identifier,
                            &w.additional_browser_args, &w.proxy_url, &w.background_color, &w.data_directory}) {
    EXPECT_FALSE(unset->has_value());
  }
  EXPECT_FALSE(w.devtools);
  EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::default_style);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::overlay);
  ASSERT_TRUE(w.traffic_light_position);
  EXPECT_EQ(w.traffic_light_position->x, 16);
  EXPECT_EQ(w.traffic_light_position->y, 18);
  EXPECT_TRUE(w.hidden_title);
}

TEST(AppConfig, SecurityAndPlugins) {
  const AppConfig& c = context().config;
  EXPECT_EQ(c.security.csp, policy);
  EXPECT_EQ(c.security.csp.size(), 93u);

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
  if (key_line.ends_with("\n")) key_line.pop_back();
  auto key = crypto::base64_decode(key_line);
  ASSERT_TRUE(key);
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
  EXPECT_EQ(assets.table().size(), paths.size());
  for (const auto& path : paths) {
    const EmbeddedAsset* asset = assets.find(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_LT(asset->brotli.size(), asset->size) << path << " is stored compressed";
    auto body = EmbeddedAssets::body(*asset);
    ASSERT_TRUE(body) << body.error().message;
    std::string source = read_source_file("frontend" + path);
    if (path == "/connection.json") {
      source = replace_all(source, "@TOVI_CLOUD_APP_URL@", build::cloud_app_url);
    }
    EXPECT_EQ(*body, source) << path;
    EXPECT_EQ(body->size(), asset->size);
  }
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
  EXPECT_EQ(body->find('@'), std::string::npos);
}

TEST(EmbeddedAssets, CorruptOrMislabelledStreamsFail) {
  const EmbeddedAsset& real = *context().assets.find("/index.html");
  EmbeddedAsset longer = real;
  longer.size = real.size - 1;  // the stream holds more than recorded
  EXPECT_FALSE(EmbeddedAssets::body(longer));
  EmbeddedAsset shorter = real;
  shorter.size = real.size + 1;
  EXPECT_FALSE(EmbeddedAssets::body(shorter));
  std::vector<std::uint8_t> bytes(real.brotli.begin(), real.brotli.end());
  bytes.resize(bytes.size() / 2);
  EmbeddedAsset truncated = real;
  truncated.brotli = bytes;
  auto r = EmbeddedAssets::body(truncated);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "embedded asset /index.html is corrupt");
}

TEST(ScriptHashes, FormAndLists) {
  // SHA-256 of the empty input, in the policy's source form.
  EXPECT_EQ(script_hash(std::string_view()), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash(std::string_view()).size(), 53u);

  const auto& global = context().global_script_hashes;
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0], script_hash(read_source_file("frontend/assets/index--5HcYnqA.js")));
  EXPECT_EQ(global[0].size(), 53u);

  const auto& per_document = context().document_script_hashes;
  ASSERT_EQ(per_document.size(), 1u);
  EXPECT_TRUE(per_document.at("/index.html").empty());
}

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

TEST(Csp, PolicyWithScriptHashes) {
  const std::vector<std::string> two = {"'sha256-A'", "'sha256-B'"};
  struct Case {
    std::string_view policy;
    std::vector<std::string> hashes;
    std::string expected;
  };
  const Case cases[] = {
      {policy, two,
       "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'; img-src "
       "'self' data:"},
      {policy, {}, std::string(policy)},
      // Without script-src the new directive starts from default-src, admitting no less.
      {"default-src 'self' data:", two, "default-src 'self' data:; script-src 'self' data: 'sha256-A' 'sha256-B'"},
      {"img-src 'self'", two, "img-src 'self'; script-src 'sha256-A' 'sha256-B'"},
      // Only the first script-src counts in a browser, so only it gets the hashes.
      {"script-src 'self';script-src 'none' ; ", two, "script-src 'self' 'sha256-A' 'sha256-B'; script-src 'none'"},
      {"SCRIPT-SRC 'self'", two, "SCRIPT-SRC 'self' 'sha256-A' 'sha256-B'"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_with_script_hashes(c.policy, c.hashes), c.expected) << c.policy;
}

TEST(ConfigFiles, StrictReading) {
  EXPECT_TRUE(parse_window_config(nlohmann::json::parse(R"({"label": "w", "width": 10, "height": 10})")));
  struct Case {
    const char* json;
    const char* needle;
  };
  const Case windows[] = {
      {R"({"label": "w", "widht": 10})", "unknown key \"widht\""},
      {R"({"label": "w", "width": "10"})", "\"width\" must be a number"},
      {R"({"label": "w", "resizable": 1})", "\"resizable\" must be a boolean"},
      {R"({"label": "w", "titleBarStyle": "fancy"})", "titleBarStyle"},
      {R"({"label": "w", "trafficLightPosition": {"x": 1}})", "trafficLightPosition"},
      {R"({"label": ""})", "empty label"},
      {R"({"label": "w", "width": 0})", "size must be positive"},
      {R"([1])", "not a JSON object"},
  };
  for (const auto& c : windows) {
    auto r = parse_window_config(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().message.find(c.needle), std::string::npos) << r.error().message;
  }
  EXPECT_FALSE(parse_app_config("{"));
  EXPECT_FALSE(parse_app_config(R"({"productName": "x", "version": "1.0.0"})"));  // no identifier
  EXPECT_FALSE(parse_app_config(R"({"productName": "x", "version": "1", "identifier": "a.b", "extra": 1})"));
  EXPECT_FALSE(parse_capability(R"({"identifier": "c", "permissions": ["Bad Ref"]})"));
  EXPECT_FALSE(parse_capability(R"({"identifier": "c", "remote": {"url": []}})"));
  EXPECT_FALSE(parse_permission_manifest("m", R"({"permissions": [{"identifier": "p"}, {"identifier": "p"}]})"));
  auto m = parse_permission_manifest(
      "m", R"({"permissions": [{"identifier": "p", "commands": {"allow": ["a"], "deny": ["b"]}}],
               "default": {"identifier": "default", "permissions": ["p"]},
               "sets": [{"identifier": "s", "permissions": ["p"]}]})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->permissions.at("p").deny, std::vector<std::string>{"b"});
  EXPECT_TRUE(m->default_set);
  EXPECT_EQ(m->sets.at("s").permissions, std::vector<std::string>{"p"});
}

TEST(SemVerParse, ParseAndPrecedence) {
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b", "a.b.c",
                          "1.0.0 ", "-1.0.0", "1.0.99999999999999999999"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
  auto v = SemVer::parse("1.2.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_string(), "1.2.3-rc.1+build.5");
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "5"}));

  // Ascending, as semver.org lists them.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.0.11", "1.1.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_LT(*SemVer::parse(order[i]), *SemVer::parse(order[i + 1])) << order[i] << " < " << order[i + 1];
  }
  // Build metadata ranks last, its text byte by byte (so "10" before "9", "a-b" before "a.b").
  const char* with_metadata[] = {"1.0.0-rc.1+z", "1.0.0", "1.0.0+10", "1.0.0+9", "1.0.0+a-b", "1.0.0+a.b",
                                 "1.0.0+b", "1.0.1"};
  for (std::size_t i = 0; i + 1 < std::size(with_metadata); ++i) {
    EXPECT_LT(*SemVer::parse(with_metadata[i]), *SemVer::parse(with_metadata[i + 1]))
        << with_metadata[i] << " < " << with_metadata[i + 1];
  }
  EXPECT_EQ(*SemVer::parse("1.0.0+a.b"), *SemVer::parse("1.0.0+a.b"));
}

}  // namespace
}  // namespace tovi::framework
