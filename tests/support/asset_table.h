#pragma once

// An embedded asset table made at run time from texts, for tests and probes that serve
// pages of their own through the framework's local asset origin.

#include <span>
#include <string_view>

#include "framework/config/context.h"

namespace tovi::test {

struct AssetText {
  std::string_view path;  // request path, e.g. "/index.html"
  std::string_view content_type;
  std::string_view body;
};

// Each body Brotli-compressed, as the build stores them. The compressed bytes live until
// the program ends, since the table only points into them; throws std::runtime_error
// when a body cannot be compressed.
framework::EmbeddedAssets compressed_assets(std::span<const AssetText> texts);

}  // namespace tovi::test
