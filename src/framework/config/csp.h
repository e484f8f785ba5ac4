#pragma once

// The content security policy of documents served from the embedded assets, and the
// script hashes it admits.

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/config/context.h"

namespace tovi::framework {

// "'sha256-" + padded base64 of the SHA-256 digest of the bytes + "'": 53 characters.
std::string script_hash(std::span<const std::uint8_t> bytes);
std::string script_hash(std::string_view bytes);

// The policy with the hashes appended to its script-src directive (added when absent,
// seeded with default-src's sources so that it admits no less than before).
std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string> hashes);

// The Content-Security-Policy header for an HTML asset: the configured policy with the
// global hashes and the document's own hashes. None for other assets or without a policy.
std::optional<std::string> asset_csp_header(const AppContext& context, const EmbeddedAsset& asset);

// What the asset scheme sends for one request path.
struct AssetResponse {
  std::string path;  // the asset's own path ("/" gives "/index.html")
  std::string body;  // decompressed
  std::string content_type;
  std::optional<std::string> csp;
};

// The response for a request path (query and fragment stripped), or an error when no
// asset has that path ("not found: <path>") or its body cannot be decompressed.
[[nodiscard]] Result<AssetResponse> load_asset(const AppContext& context, std::string_view request_path);

}  // namespace tovi::framework
