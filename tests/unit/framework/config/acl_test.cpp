#include "framework/config/acl.h"

#include <gtest/gtest.h>

#include "support/test_context.h"

namespace tovi::framework {
namespace {

const AppContext& context() {
  static const AppContext ctx = test::test_context();
  return ctx;
}

TEST(AclCheck, ChannelFetchIsExempt) {
  Caller nobody;
  nobody.window_label = "elsewhere";
  EXPECT_TRUE(check_command(context().acl.resolved, nobody, channel_fetch_command));
  EXPECT_FALSE(check_command(context().acl.resolved, nobody, "plugin:__channel__|other"));
}

TEST(AclCheck, LocalFlagIsNotARemoteMatch) {
  // A caller marked local never passes a remote grant, whatever URL it carries.
  Caller caller = Caller::for_page("main", "main", *url::Url::parse("https://remote.example/x"));
  caller.local = true;
  EXPECT_FALSE(check_command(context().acl.resolved, caller, "remote_call"));
  EXPECT_TRUE(check_command(context().acl.resolved, caller, "local_call"));
}

// Resolution on data of its own: order, several patterns, sets, deny, platforms, errors.
TEST(AclResolution, RuleOnOwnData) {
  PermissionManifest app{std::string(app_manifest_name), {}, std::nullopt, {}};
  app.permissions["allow-a"] = Permission{"allow-a", {"a1", "a2"}, {}};
  app.permissions["allow-b"] = Permission{"allow-b", {"b1"}, {"a2"}};
  app.sets["both"] = PermissionSet{"both", {"allow-a", "allow-b"}};
  app.default_set = PermissionSet{"default", {"allow-b"}};
  PermissionManifest plugin{"core:thing", {}, std::nullopt, {}};
  plugin.permissions["allow-x"] = Permission{"allow-x", {"plugin:thing|x"}, {}};

  Capability remote;
  remote.identifier = "remote";
  remote.windows = {"w*"};
  remote.permissions = {*PermissionRef::parse("both"), *PermissionRef::parse("core:thing:allow-x")};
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
  EXPECT_FALSE(check_command(*acl, local_view, "a1"));

  auto fails = [&](std::vector<Capability> caps, const char* needle) {
    auto r = resolve_acl({app, plugin}, caps, "linux");
    ASSERT_FALSE(r) << needle;
    EXPECT_NE(r.error().message.find(needle), std::string::npos) << r.error().message;
  };
  Capability bad = remote;
  bad.permissions = {*PermissionRef::parse("allow-missing")};
  fails({bad}, "allow-missing");
  bad.permissions = {*PermissionRef::parse("core:nothing:allow-x")};
  fails({bad}, "core:nothing");
  bad = remote;
  bad.remote = std::vector<std::string>{"https://a.example/:id"};
  fails({bad}, "https://a.example/:id");
  bad = remote;
  bad.windows = {"[ab]"};
  fails({bad}, "[ab]");
  bad = local;
  bad.webviews = {"view[0]"};
  fails({bad}, "view[0]");
  PermissionManifest cyclic = app;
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
  EXPECT_EQ(window->manifest, "core:window");
  EXPECT_EQ(window->identifier, "allow-start-dragging");
  EXPECT_EQ(window->text(), "core:window:allow-start-dragging");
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
  const Case cases[] = {
      {"main", "main", true},     {"main", "main2", false}, {"main", "Main", false}, {"main", "", false},
      {"*", "", true},            {"*", "anything", true},  {"m*", "main", true},    {"m*n", "main", true},
      {"m*n", "mainx", false},    {"*-login", "business-login", true},            {"?ain", "main", true},
      {"?ain", "ain", false},     {"a*b*c", "aXbYbZc", true}, {"a*b*c", "acb", false},
      // A "*" in the label is an ordinary character for the pattern's wildcard.
      {"*", "*x", true},          {"*x", "*x", true},       {"a*", "a*b", true},   {"*b", "**a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.expected) << c.pattern << " " << c.label;
}

}  // namespace
}  // namespace tovi::framework
