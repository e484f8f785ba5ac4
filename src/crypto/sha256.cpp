/*
 * Computes SHA-256 in one OpenSSL call; the text overload hashes the string's bytes as they are,
 * without conversion.
 */
#include "crypto/sha256.h"

#include <openssl/sha.h>

namespace tovi::crypto {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace tovi::crypto
