#include "cloud_client/app_context.h"

#include <fmt/format.h>

#include <stdexcept>

#include "tovi/build_config.h"

namespace tovi::cloud_client {
namespace {

using framework::GeneratedFile;

std::string_view config_file(std::string_view name) {
  for (const GeneratedFile& file : framework::generated_context_data().config_files) {
    if (file.name == name) return file.text;
  }
  throw std::logic_error(fmt::format("built-in configuration file {} is missing", name));
}

template <typename T>
T must(framework::Result<T> value) {
  if (!value) throw std::logic_error("built-in configuration: " + value.error().message);
  return std::move(*value);
}

framework::PackageInfo package_info(const framework::AppConfig& config) {
  // The file is parsed again as raw JSON to reach the package fields, while name and version come
  // from the parsed configuration.
  auto doc = nlohmann::json::parse(config_file("app.json"));
  const auto& package = doc.at("package");
  framework::PackageInfo info;
  info.name = config.product_name;
  info.version = must(framework::SemVer::parse(config.version));
  info.authors = package.at("authors").get<std::string>();
  info.description = package.at("description").get<std::string>();
  info.crate_name = package.at("shortName").get<std::string>();
  return info;
}

}  // namespace

ContextInputs prepare_context_inputs() {
  const auto& data = framework::generated_context_data();
  ContextInputs inputs;
  inputs.assets = framework::EmbeddedAssets({data.assets.begin(), data.assets.end()});
  for (auto hash : data.global_script_hashes) inputs.global_script_hashes.emplace_back(hash);
  for (const auto& doc : data.document_script_hashes) {
    // The lookup creates the list when the path is new, so a document without hashes still gets an
    // empty entry and a repeated path adds to the same list.
    auto& list = inputs.document_script_hashes[std::string(doc.path)];
    for (auto hash : doc.hashes) list.emplace_back(hash);
  }
  return inputs;
}

framework::AppContext build_app_context(framework::EmbeddedAssets assets,
                                        framework::ScriptHashes global_script_hashes,
                                        framework::DocumentScriptHashes document_script_hashes) {
  framework::AppContext context;
  context.config = must(framework::parse_app_config(config_file("app.json")));
  // The version is one constant of the build: the configuration must carry the same text.
  if (context.config.version != build::version || context.config.identifier != build::identifier ||
      context.config.product_name != build::product_name) {
    // Stops the start before anything else is assembled when version, identifier or product name
    // differs from the build constants.
    throw std::logic_error("built-in configuration does not match the build settings");
  }

  // Capabilities in the order the security section lists them.
  auto doc = nlohmann::json::parse(config_file("app.json"));
  for (const auto& id : doc.at("app").at("security").at("capabilities")) {
    // An id such as "main" is read from "capabilities/main.json"; a name with no such file throws
    // in config_file.
    auto name = fmt::format("capabilities/{}.json", id.get<std::string>());
    auto capability = must(framework::parse_capability(config_file(name)));
    // The file must carry the id it was looked up by, otherwise the listed name and the loaded
    // capability would differ.
    if (capability.identifier != id.get<std::string>()) {
      throw std::logic_error(fmt::format("built-in configuration: {} names \"{}\"", name, capability.identifier));
    }
    context.config.security.capabilities.push_back(std::move(capability));
  }

  context.assets = std::move(assets);
  context.global_script_hashes = std::move(global_script_hashes);
  context.document_script_hashes = std::move(document_script_hashes);
  const auto& icon = framework::generated_context_data().window_icon_png;
  // With no icon data the default window icon is left unset.
  if (!icon.empty()) context.default_window_icon = framework::WindowIcon{icon};
  context.package_info = package_info(context.config);

  context.acl.app_manifest =
      must(framework::parse_permission_manifest(std::string(framework::app_manifest_name),
                                                config_file("permissions/app.json")));
  context.acl.framework_manifests = framework::framework_permission_manifests();
  // Works on a copy, so framework_manifests keeps the framework's own entries while the resolver
  // also sees the application's.
  std::vector<framework::PermissionManifest> manifests = context.acl.framework_manifests;
  manifests.push_back(context.acl.app_manifest);
  context.acl.resolved =
      must(framework::resolve_acl(manifests, context.config.security.capabilities, build::platform));
  return context;
}

framework::AppContext built_in_app_context() {
  ContextInputs inputs = prepare_context_inputs();
  return build_app_context(std::move(inputs.assets), std::move(inputs.global_script_hashes),
                           std::move(inputs.document_script_hashes));
}

}  // namespace tovi::cloud_client
