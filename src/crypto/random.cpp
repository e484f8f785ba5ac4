#include "crypto/random.h"

#include <sodium.h>

#include <cstdlib>

namespace tovi::crypto {

namespace {
void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a failure means no entropy source, and
  // carrying on would hand out predictable profiles and channel ids.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}
}  // namespace

void random_fill(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  random_fill(out);
  return out;
}

}  // namespace tovi::crypto
