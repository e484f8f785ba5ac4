// Minisign key and signature files on any bytes: the readers refuse what is not one, and a
// signature read from the input never verifies other data under a fixed key.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/update/minisign.h"

namespace {
// A key made for this harness (minisign -G); nobody holds its secret half any more.
constexpr std::string_view fixed_key =
    "untrusted comment: minisign public key 5AED2ECD1C172093\n"
    "RWSTIBcczS7tWmIxbjn8L4lM2LoCAPPu5G+yasjbYweG6HYo7w27VNJU\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tovi::framework::parse_minisign_public_key(bytes);
  auto signature = tovi::framework::parse_minisign_signature(bytes);
  static const auto key = tovi::framework::parse_minisign_public_key(fixed_key);
  if (signature && key) {
    const std::string_view payload = "a package nobody signed";
    auto verified = tovi::framework::minisign_verify(
        *key, *signature, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    if (verified) std::abort();
  }
  return 0;
}
