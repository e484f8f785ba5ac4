/*
 * Checks which commands a page may call, from the permission data down to the single decision.
 * Manifests and capabilities go through resolve_acl, which gives a map of grants and a map of
 * denials keyed by command; check_command then weighs these against a caller made of a window
 * label, a webview label and a page URL. One group of tests pins the data built into the app and
 * its net effect on sample pages. Another resolves small manifests made up on the spot, to reach
 * rules the built-in data does not use, such as denials and platform limits. The built-in context
 * is shared and read-only, so the tests need no order.
 */
#include "framework/acl.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "cloud_client/app_context.h"
#include "tovi/build_config.h"

namespace tovi::framework {
namespace {

const AppContext& context() {
  // Built on the first call and kept for the whole run; callers get a const reference, so no test
  // can alter what another sees.
  static const AppContext ctx = cloud_client::built_in_app_context();
  return ctx;
}

std::string host() { return std::string(build::cloud_host); }

// This list and the next two split the granted commands by the kind of page that may call them: 2
// + 9 + 2 = 13, the number checked below. A newly granted command belongs in one of them and in
// the expected map.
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

TEST(AclResolution, GrantsAreTheThirteen) {
  const ResolvedAcl& acl = context().acl.resolved;
  EXPECT_TRUE(acl.has_app_acl);
  EXPECT_TRUE(acl.denied.empty());

  const std::string any_path = "https://" + host() + "/*";
  const std::string app_path = std::string(build::cloud_app_url) + "/*";
  // Pins the path, because the sample pages further down write /tovi-bot/bot out by hand.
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
  // The equal count together with the lookup of each expected name makes the two sets the same, so
  // an extra granted command cannot go unnoticed.
  ASSERT_EQ(acl.allowed.size(), 13u);
  for (const auto& [command, context_text] : expected) {
    auto it = acl.allowed.find(command);
    ASSERT_NE(it, acl.allowed.end()) << command;
    // A second grant would widen access, for example to local pages, while the first still looked
    // right.
    ASSERT_EQ(it->second.size(), 1u) << command;
    const CommandGrant& grant = it->second.front();
    EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << command;
    EXPECT_TRUE(grant.webviews.empty()) << command;
    // The pattern is read only for a grant that is not local.
    EXPECT_EQ(grant.is_local() ? std::string("local") : grant.remote->source(), context_text) << command;
  }
}

TEST(AclResolution, ManifestsAndCapabilities) {
  const AclData& data = context().acl;
  EXPECT_EQ(data.app_manifest.name, "__app-acl__");
  // With no default set and no sets, the app's permissions have to be named one by one by a
  // capability.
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
    // Compares vectors, so the order of the commands within a permission counts too.
    EXPECT_EQ(data.app_manifest.permissions.at(id).allow, commands) << id;
  }
  for (const auto& [id, p] : data.app_manifest.permissions) EXPECT_TRUE(p.deny.empty()) << id;

  std::set<std::string> names;
  // Only the presence of the listed names is checked; a further framework manifest would pass.
  for (const auto& m : data.framework_manifests) names.insert(m.name);
  for (const char* n : {"core", "core:app", "core:event", "core:image", "core:menu", "core:path", "core:resource",
                        "core:tray", "core:webview", "core:window", "deep-link", "dialog", "log", "notification",
                        "opener", "shell", "updater", "window-state"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }

  const auto& caps = context().config.security.capabilities;
  ASSERT_EQ(caps.size(), 4u);
  const char* ids[] = {"cloud-connection", "cloud-window", "cloud-services", "cloud-shell-update"};
  for (std::size_t i = 0; i < caps.size(); ++i) {
    EXPECT_EQ(caps[i].identifier, ids[i]);
    EXPECT_EQ(caps[i].description, "");
    EXPECT_EQ(caps[i].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(caps[i].webviews.empty());
    EXPECT_FALSE(caps[i].platforms);
    // The first capability is local with no remote patterns, and the other three are remote and
    // not local, so no capability serves both kinds of page.
    EXPECT_EQ(caps[i].local, i == 0);
    EXPECT_EQ(caps[i].remote.has_value(), i != 0);
  }
  // Looks at the first two permissions only. A further one that granted another command would show
  // in the count of thirteen above.
  EXPECT_EQ(caps[1].permissions[0].text(), "core:window:allow-start-dragging");
  EXPECT_EQ(caps[1].permissions[1].text(), "core:window:allow-internal-toggle-maximize");
}

// These are not steps of one ladder: a local page gets the connection commands but no services,
// and a cloud page the reverse. Only services_and_window contains another level.
enum class Allowed { connection, services, services_and_window, nothing };

struct CallerCase {
  const char* name;
  // Used as both the window label and the webview label of the caller.
  std::string window;
  std::string page;  // empty: the page URL is unknown
  Allowed allowed;
};

TEST(AclCheck, NetEffect) {
  const std::string h = host();
  // The window commands need a path under /tovi-bot/bot/, so the application URL without its final
  // slash gets the services alone. Port 443 is the default for https and counts as the same host,
  // while 8443 does not. Labels are compared whole, so "main2" gains nothing from a grant to
  // "main".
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
    // With no URL to parse, the caller keeps its default state apart from the labels. Expecting
    // nothing here also shows that such a caller does not count as local.
    if (c.page.empty()) {
      caller.window_label = c.window;
      caller.webview_label = c.window;
    } else {
      auto page = url::Url::parse(c.page);
      ASSERT_TRUE(page) << c.page;
      caller = Caller::for_page(c.window, c.window, *page);
    }
    // Runs a whole list in one direction. Each case goes through all four lists, so a command
    // wrongly allowed is caught as surely as one wrongly refused, and the refusal text must match
    // exactly.
    auto expect = [&](const std::vector<std::string>& commands, bool allowed) {
      for (const auto& command : commands) {
        auto r = check_command(acl, caller, command);
        EXPECT_EQ(r.has_value(), allowed) << c.name << ": " << command;
        if (!r) {
          EXPECT_EQ(r.error(), fmt::format("Command {} not allowed by ACL", command));
        }
      }
    };
    expect(connection_commands, c.allowed == Allowed::connection);
    expect(service_commands, c.allowed == Allowed::services || c.allowed == Allowed::services_and_window);
    expect(window_commands, c.allowed == Allowed::services_and_window);
    expect(other_commands, false);
  }
}

TEST(AclCheck, ChannelFetchIsExempt) {
  Caller nobody;
  nobody.window_label = "elsewhere";
  // Passes for a window no grant names and with no page at all. The exemption covers this exact
  // command, not its prefix, as the next line shows.
  EXPECT_TRUE(check_command(context().acl.resolved, nobody, channel_fetch_command));
  EXPECT_FALSE(check_command(context().acl.resolved, nobody, "plugin:__channel__|other"));
}

TEST(AclCheck, LocalFlagIsNotARemoteMatch) {
  // A caller marked local never passes a remote grant, whatever URL it carries.
  Caller caller = Caller::for_page("main", "main", *url::Url::parse("https://" + host() + "/tovi-bot/bot/x"));
  // Set by hand over what for_page worked out from the URL. The same window and URL pass for this
  // command in the table above, so the flag alone turns the answer round.
  caller.local = true;
  EXPECT_FALSE(check_command(context().acl.resolved, caller, "start_model_channel"));
  EXPECT_TRUE(check_command(context().acl.resolved, caller, "connect_cloud"));
}

// Resolution on data of its own: order, several patterns, sets, deny, platforms, errors.
TEST(AclResolution, RuleOnOwnData) {
  PermissionManifest app{std::string(app_manifest_name), {}, std::nullopt, {}};
  app.permissions["allow-a"] = Permission{"allow-a", {"a1", "a2"}, {}};
  // Allows b1 and denies a2, which allow-a allows. A capability that takes both permissions
  // therefore grants and denies a2 at once.
  app.permissions["allow-b"] = Permission{"allow-b", {"b1"}, {"a2"}};
  app.sets["both"] = PermissionSet{"both", {"allow-a", "allow-b"}};
  app.default_set = PermissionSet{"default", {"allow-b"}};
  PermissionManifest plugin{"core:thing", {}, std::nullopt, {}};
  plugin.permissions["allow-x"] = Permission{"allow-x", {"plugin:thing|x"}, {}};

  Capability remote;
  remote.identifier = "remote";
  remote.windows = {"w*"};
  // A plain name refers to the app's manifest, and a prefixed one to the manifest before its last
  // colon.
  remote.permissions = {*PermissionRef::parse("both"), *PermissionRef::parse("core:thing:allow-x")};
  // Each pattern yields its own grant, so every command of this capability gets two.
  remote.remote = std::vector<std::string>{"https://a.example/*", "https://b.example/p/*"};
  Capability local;
  local.identifier = "local";
  local.local = true;
  local.webviews = {"view"};
  local.permissions = {*PermissionRef::parse("default")};
  Capability other_platform;
  other_platform.identifier = "other-platform";
  other_platform.windows = {"*"};
  other_platform.local = true;
  // Resolution below is for "linux", so this capability must drop out. If it stayed, any local
  // window could call a1 and a2.
  other_platform.platforms = std::vector<std::string>{"windows"};
  other_platform.permissions = {*PermissionRef::parse("allow-a")};

  auto acl = resolve_acl({app, plugin}, {remote, local, other_platform}, "linux");
  ASSERT_TRUE(acl) << acl.error().message;
  EXPECT_TRUE(acl->has_app_acl);
  ASSERT_EQ(acl->allowed.at("a1").size(), 2u);  // one per pattern, the platform-bound one skipped
  EXPECT_EQ(acl->allowed.at("a1")[0].remote->source(), "https://a.example/*");
  EXPECT_EQ(acl->allowed.at("a1")[1].remote->source(), "https://b.example/p/*");
  ASSERT_EQ(acl->allowed.at("b1").size(), 3u);  // two remote, then the local one
  EXPECT_TRUE(acl->allowed.at("b1")[2].is_local());
  EXPECT_EQ(acl->allowed.at("b1")[2].webviews, std::vector<std::string>{"view"});
  // Denials multiply as grants do: allow-b comes in through "both" for two patterns and through
  // "default" once, which makes three.
  ASSERT_EQ(acl->denied.at("a2").size(), 3u);

  auto a_page = Caller::for_page("window-1", "window-1", *url::Url::parse("https://a.example/"));
  EXPECT_TRUE(check_command(*acl, a_page, "a1"));
  EXPECT_FALSE(check_command(*acl, a_page, "a2"));  // denied wins over allowed
  EXPECT_TRUE(check_command(*acl, a_page, "plugin:thing|x"));
  auto b_root = Caller::for_page("window-1", "window-1", *url::Url::parse("https://b.example/"));
  EXPECT_FALSE(check_command(*acl, b_root, "a1"));
  // A webview pattern matches by the web-view label alone.
  auto local_view = Caller::for_page("x", "view", *url::Url::parse("tovi://localhost/"));
  EXPECT_TRUE(check_command(*acl, local_view, "b1"));
  // a1 has remote grants alone, so this local page is refused. It would pass if the capability for
  // the other platform were in force.
  EXPECT_FALSE(check_command(*acl, local_view, "a1"));

  // The message must contain the faulty part, so whoever edits a capability can find it. A failed
  // ASSERT leaves this lambda, not the whole test, so the later cases still run.
  auto fails = [&](std::vector<Capability> caps, const char* needle) {
    auto r = resolve_acl({app, plugin}, caps, "linux");
    ASSERT_FALSE(r) << needle;
    EXPECT_NE(r.error().message.find(needle), std::string::npos) << r.error().message;
  };
  // Each case starts from a copy that resolved above and spoils one part, so the error can come
  // from nothing else.
  Capability bad = remote;
  bad.permissions = {*PermissionRef::parse("allow-missing")};
  fails({bad}, "allow-missing");
  bad.permissions = {*PermissionRef::parse("core:nothing:allow-x")};
  fails({bad}, "core:nothing");
  bad = remote;
  // A named part such as ":id" is refused in a URL pattern when the data is resolved, not passed
  // over later at a check.
  bad.remote = std::vector<std::string>{"https://a.example/:id"};
  fails({bad}, "https://a.example/:id");
  bad = remote;
  // Brackets are not part of the label patterns, which know "*" and "?". They are refused, not
  // taken as plain characters, for windows and webviews alike.
  bad.windows = {"[ab]"};
  fails({bad}, "[ab]");
  bad = local;
  bad.webviews = {"view[0]"};
  fails({bad}, "view[0]");
  PermissionManifest cyclic = app;
  // A set that contains itself must end in an error and not in endless expansion. The wording is
  // left open here.
  cyclic.sets["loop"] = PermissionSet{"loop", {"loop"}};
  Capability loop = local;
  loop.permissions = {*PermissionRef::parse("loop")};
  EXPECT_FALSE(resolve_acl({cyclic}, {loop}, "linux"));
}

TEST(AclHelpers, PermissionReferences) {
  auto app = PermissionRef::parse("allow-model-auth");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->manifest, "__app-acl__");
  EXPECT_EQ(app->identifier, "allow-model-auth");
  auto window = PermissionRef::parse("core:window:allow-start-dragging");
  ASSERT_TRUE(window);
  // The split is at the last colon, since the manifest name may hold colons of its own.
  EXPECT_EQ(window->manifest, "core:window");
  EXPECT_EQ(window->identifier, "allow-start-dragging");
  EXPECT_EQ(window->text(), "core:window:allow-start-dragging");
  // Covers an empty manifest or identifier, capitals in either part, a hyphen at either end, an
  // empty middle part and a space.
  for (const char* bad : {"", ":x", "core:", "Allow-X", "-x", "x-", "core::x", "a b", "core:Window:x"}) {
    EXPECT_FALSE(PermissionRef::parse(bad)) << bad;
  }
}

TEST(AclHelpers, LabelGlobs) {
  struct Case {
    const char* pattern;
    const char* label;
    bool expected;
  };
  // "*" takes any run of characters, even none, and "?" takes exactly one, so "?ain" does not fit
  // "ain". The pattern must cover the whole label, and case counts.
  const Case cases[] = {
      {"main", "main", true},     {"main", "main2", false}, {"main", "Main", false}, {"main", "", false},
      {"*", "", true},            {"*", "anything", true},  {"m*", "main", true},    {"m*n", "main", true},
      {"m*n", "mainx", false},    {"*-login", "business-login", true},            {"?ain", "main", true},
      {"?ain", "ain", false},     {"a*b*c", "aXbYbZc", true}, {"a*b*c", "acb", false},
      // A "*" in the label is an ordinary character for the pattern's wildcard.
      {"*", "*x", true},          {"*x", "*x", true},       {"a*", "a*b", true},   {"*b", "**a", false},
  };
  // For "a*b*c" against "aXbYbZc" the stars take "X" and "YbZ". Against "acb" the first star takes
  // "c", and after the "b" no "c" is left, so it fails.
  for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.expected) << c.pattern << " " << c.label;
}

}  // namespace
}  // namespace tovi::framework
