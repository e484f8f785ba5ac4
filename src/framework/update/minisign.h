#pragma once

// Minisign signatures (Ed25519 on libsodium), as the updater checks release packages.
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of "Ed", the
// 8-byte key id and the 32-byte Ed25519 key. A signature file is four lines:
// "untrusted comment: ...", the base64 of the algorithm ("ED": the signature covers the
// BLAKE2b-512 hash of the data; legacy "Ed": the data itself), the key id and the 64-byte
// signature; "trusted comment: ..."; and the base64 of the global signature over the
// signature bytes followed by the trusted comment. Anything else is refused.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/error.h"

namespace tovi::framework {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a minisign.pub file.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The text of a .minisig file.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Success only when the key ids match and both the signature over `data` and the global
// signature over the trusted comment verify.
Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data);
Result<void> minisign_verify(const MinisignPublicKey& key, std::string_view signature_text,
                             std::span<const std::uint8_t> data);

// BLAKE2b-512 of data given in pieces: what a prehashed signature signs, so it can be
// checked while the data arrives.
class MinisignHasher {
 public:
  using Hash = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;
  MinisignHasher();
  void update(std::span<const std::uint8_t> piece);
  Hash finish();

 private:
  crypto_generichash_state state_;
};

// As minisign_verify, for a prehashed signature and the hash of the data; a legacy
// signature is refused (it signs the data itself).
Result<void> minisign_verify_hash(const MinisignPublicKey& key, const MinisignSignature& signature,
                                  const MinisignHasher::Hash& hash);

}  // namespace tovi::framework
