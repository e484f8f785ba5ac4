#include "framework/config/csp.h"

#include <fmt/format.h>

#include <vector>

#include "crypto/base64.h"
#include "crypto/sha256.h"

namespace tovi::framework {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The directive's name (lowercase) and the rest.
std::pair<std::string, std::string_view> split_directive(std::string_view directive) {
  std::size_t space = directive.find_first_of(" \t");
  if (space == std::string_view::npos) return {lower(directive), {}};
  return {lower(directive.substr(0, space)), trim(directive.substr(space))};
}

}  // namespace

std::string script_hash(std::span<const std::uint8_t> bytes) {
  auto digest = crypto::sha256(bytes);
  return "'sha256-" + crypto::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) + "'";
}

std::string script_hash(std::string_view bytes) {
  return script_hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string> hashes) {
  std::vector<std::string_view> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t semi = policy.find(';', start);
    auto d = trim(policy.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (!d.empty()) directives.push_back(d);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (hashes.empty()) return std::string(policy);

  std::string extra;
  for (const auto& h : hashes) extra += " " + h;

  std::vector<std::string> out;
  bool added = false;
  std::string_view default_sources;
  for (auto d : directives) {
    auto [name, value] = split_directive(d);
    if (name == "default-src") default_sources = value;
    // Only the first script-src counts in a browser; later duplicates are ignored there.
    if (name == "script-src" && !added) {
      out.push_back(std::string(d) + extra);
      added = true;
    } else {
      out.push_back(std::string(d));
    }
  }
  if (!added) {
    std::string sources = default_sources.empty() ? std::string() : " " + std::string(default_sources);
    out.push_back("script-src" + sources + extra);
  }
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += "; ";
    result += out[i];
  }
  return result;
}

std::optional<std::string> asset_csp_header(const AppContext& context, const EmbeddedAsset& asset) {
  if (asset.content_type != "text/html" || context.config.security.csp.empty()) return std::nullopt;
  std::vector<std::string> hashes = context.global_script_hashes;
  if (auto it = context.document_script_hashes.find(asset.path); it != context.document_script_hashes.end()) {
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  }
  return policy_with_script_hashes(context.config.security.csp, hashes);
}

Result<AssetResponse> load_asset(const AppContext& context, std::string_view request_path) {
  const EmbeddedAsset* asset = context.assets.find(request_path);
  if (!asset) return fail(ErrorCode::failed, fmt::format("not found: {}", request_path));
  auto body = EmbeddedAssets::body(*asset);
  if (!body) return tl::unexpected(body.error());
  AssetResponse response;
  response.path = std::string(asset->path);
  response.body = std::move(*body);
  response.content_type = std::string(asset->content_type);
  response.csp = asset_csp_header(context, *asset);
  return response;
}

}  // namespace tovi::framework
