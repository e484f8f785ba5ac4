// The release manifest on any bytes: a manifest read has a version of at most 128 bytes that
// is the text of the semantic version it was read as.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/update/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = tovi::framework::read_update_manifest(bytes);
  if (!manifest) return 0;
  if (manifest->version.size() > tovi::framework::manifest_version_limit) std::abort();
  if (manifest->parsed_version.to_string() != manifest->version) std::abort();
  return 0;
}
