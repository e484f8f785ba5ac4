#include "framework/update/update_manifest.h"

#include <nlohmann/json.hpp>

#include "framework/config/outside_json.h"

namespace tovi::framework {

namespace {

using nlohmann::json;

struct PlatformEntry {
  std::string url;
  std::string signature;
};

Result<PlatformEntry> platform_entry(const json& manifest) {
  const json* entry = &manifest;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) return fail(ErrorCode::failed, "\"platforms\" is not an object");
    auto found = platforms->find(updater_target);
    if (found == platforms->end() || !found->is_object()) {
      return fail(ErrorCode::failed, "the manifest has no entry for " + std::string(updater_target));
    }
    entry = &*found;
  }
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
    return fail(ErrorCode::failed, "the manifest has no url and signature for " + std::string(updater_target));
  }
  return PlatformEntry{url->get<std::string>(), signature->get<std::string>()};
}

}  // namespace

Result<UpdateManifest> read_update_manifest(std::string_view text) {
  json manifest = parse_outside_json(text).value_or(json());  // unreadable: not an object
  if (!manifest.is_object()) return fail(ErrorCode::failed, "the manifest is not a JSON object");
  auto version_member = manifest.find("version");
  if (version_member == manifest.end() || !version_member->is_string()) {
    return fail(ErrorCode::failed, "the manifest has no version");
  }
  std::string version_text = version_member->get<std::string>();
  if (version_text.size() > manifest_version_limit) {
    return fail(ErrorCode::failed, "the manifest's version is longer than 128 bytes");
  }
  auto version = SemVer::parse(version_text);
  if (!version) return fail(ErrorCode::failed, "the manifest's version: " + version.error().message);
  auto entry = platform_entry(manifest);
  if (!entry) return tl::unexpected(entry.error());
  auto download_url = url::Url::parse(entry->url);
  if (!download_url) return fail(ErrorCode::failed, "the manifest's url is not a URL");
  return UpdateManifest{std::move(version_text), std::move(*version), std::move(*download_url),
                        std::move(entry->signature)};
}

}  // namespace tovi::framework
