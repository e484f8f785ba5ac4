#pragma once

// The sealed form of a secret: standard padded base64 of
//   version (1 byte) | nonce (24 bytes) | XChaCha20-Poly1305 ciphertext with its tag
// under a 32-byte master key, with the version byte as associated data, so a box of
// another version or a changed byte anywhere fails to open.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "keyseal/secret_bytes.h"

namespace tovi::keyseal {

inline constexpr std::uint8_t box_version = 1;
inline constexpr std::size_t master_key_size = 32;

// libsodium's start-up; false when it cannot run (no entropy source).
bool init_sodium();

// A new random master key.
SecretBytes new_master_key();

// The base64 text of a new box of `plain` (a fresh random nonce each time).
std::string seal(std::span<const std::uint8_t> plain, const SecretBytes& key);

// The box bytes of a sealed text (white space around it is ignored), checked for its
// form and version; `open_box` then needs the key. Errors are one-line reasons that
// hold no secret bytes.
tl::expected<std::vector<std::uint8_t>, std::string> parse_box(std::string_view text);
tl::expected<SecretBytes, std::string> open_box(std::span<const std::uint8_t> box, const SecretBytes& key);

// parse_box, then open_box.
tl::expected<SecretBytes, std::string> unseal(std::string_view text, const SecretBytes& key);

}  // namespace tovi::keyseal
