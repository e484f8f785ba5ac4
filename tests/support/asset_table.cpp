/*
 * Compresses each text with Brotli into a static store that only grows, and builds a table over
 * the stored bytes, so later calls leave earlier tables intact.
 */
#include "support/asset_table.h"

#include <brotli/encode.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovi::test {

framework::EmbeddedAssets compressed_assets(std::span<const AssetText> texts) {
  static std::mutex mutex;
  static std::deque<std::vector<std::uint8_t>> storage;  // a deque keeps earlier entries in place
  std::vector<framework::EmbeddedAsset> table;
  for (const AssetText& text : texts) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.body.size()) + 16);
    // Goes in as the buffer's capacity and comes back as the compressed length, which the resize
    // then trims to.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.body.size(),
                               reinterpret_cast<const std::uint8_t*>(text.body.data()), &size, out.data())) {
      throw std::runtime_error("cannot compress " + std::string(text.path));
    }
    out.resize(size);
    std::lock_guard lock(mutex);
    // The entry must refer to the stored vector, since the local one ends with this round.
    const auto& stored = storage.emplace_back(std::move(out));
    table.push_back(framework::EmbeddedAsset{text.path, text.content_type, stored, text.body.size()});
  }
  return framework::EmbeddedAssets(std::move(table));
}

}  // namespace tovi::test
