#include "support/test_context.h"

#include <stdexcept>

#include "support/asset_table.h"

namespace tovi::test {
namespace {

namespace fw = tovi::framework;

constexpr std::string_view local_command = "local_call";
constexpr std::string_view remote_command = "remote_call";
constexpr std::string_view remote_origin = "https://remote.example";

constexpr std::string_view index_html = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>framework test</title></head>
<body><p>The local page of the framework tests.</p></body></html>
)";

template <typename T>
T must(fw::Result<T> value) {
  if (!value) throw std::logic_error("test context: " + value.error().message);
  return std::move(*value);
}

fw::PermissionManifest app_manifest() {
  fw::PermissionManifest manifest{std::string(fw::app_manifest_name), {}, std::nullopt, {}};
  manifest.permissions["allow-local"] = fw::Permission{"allow-local", {std::string(local_command)}, {}};
  manifest.permissions["allow-remote"] = fw::Permission{"allow-remote", {std::string(remote_command)}, {}};
  return manifest;
}

std::vector<fw::Capability> capabilities() {
  fw::Capability local;
  local.identifier = "local-page";
  local.local = true;
  local.windows = {"main"};
  local.permissions = {must(fw::PermissionRef::parse("allow-local"))};
  fw::Capability remote;
  remote.identifier = "remote-page";
  remote.remote = std::vector<std::string>{std::string(remote_origin) + "/*"};
  remote.windows = {"main"};
  remote.permissions = {must(fw::PermissionRef::parse("allow-remote"))};
  return {local, remote};
}

}  // namespace

fw::AppContext test_context() {
  fw::AppContext context;
  context.config.product_name = "Framework Test";
  context.config.version = "1.0.0";
  context.config.identifier = std::string(test_identifier);
  context.config.security.csp = "default-src 'self'";
  context.config.security.capabilities = capabilities();

  static const fw::EmbeddedAssets assets = [] {
    const AssetText pages[] = {{"/index.html", "text/html", index_html}};
    return compressed_assets(pages);
  }();
  context.assets = assets;

  context.package_info.name = context.config.product_name;
  context.package_info.version = must(fw::SemVer::parse(context.config.version));
  context.package_info.crate_name = "framework_test";

  context.acl.app_manifest = app_manifest();
  context.acl.framework_manifests = fw::framework_permission_manifests();
  std::vector<fw::PermissionManifest> manifests = context.acl.framework_manifests;
  manifests.push_back(context.acl.app_manifest);
  context.acl.resolved = must(fw::resolve_acl(manifests, context.config.security.capabilities, "linux"));
  return context;
}

}  // namespace tovi::test
