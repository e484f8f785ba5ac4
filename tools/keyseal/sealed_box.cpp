/*
 * Turns a secret into one line of base64 and back, with authenticated encryption from libsodium.
 * Sealing lays version, nonce and ciphertext in one buffer and encodes it; unsealing decodes and
 * checks the form first, then decrypts, so malformed text is refused before the key is used.
 * libsodium must be started through `init_sodium` before the other calls that use it.
 */
#include "keyseal/sealed_box.h"

#include <string>
#include <vector>

#include <sodium.h>

namespace tovi::keyseal {

namespace {

constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t header_size = 1 + nonce_size;

// The header states the key size as a plain number; this stops the build if it ever differs from
// what the cipher reads.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == master_key_size);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// sodium_init gives 1 when it has already run, so repeated calls also succeed.
bool init_sodium() { return sodium_init() >= 0; }

SecretBytes new_master_key() {
  SecretBytes key(master_key_size);
  crypto_aead_xchacha20poly1305_ietf_keygen(key.data());
  return key;
}

// An empty `plain` still gives 1 + 24 + 16 = 41 bytes, which encode to 56 characters.
std::string seal(std::span<const std::uint8_t> plain, const SecretBytes& key) {
  std::vector<std::uint8_t> box(header_size + plain.size() + tag_size);
  box[0] = box_version;
  randombytes_buf(box.data() + 1, nonce_size);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(box.data() + header_size, &written, plain.data(), plain.size(),
                                             box.data(), 1, nullptr, box.data() + 1, key.data());
  std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

tl::expected<std::vector<std::uint8_t>, std::string> parse_box(std::string_view text) {
  text = trimmed(text);
  // Room for the largest decoding: 56 characters give 14 * 3 + 3 = 45 bytes, enough for a 41-byte
  // box.
  std::vector<std::uint8_t> box(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder reports success even when it stops at a foreign character,
  // so the end must be compared too. No characters are ignored, hence the trimming above.
  if (sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return tl::unexpected(std::string("the sealed text is not valid base64"));
  box.resize(size);
  if (size < header_size + tag_size) return tl::unexpected(std::string("the sealed data is too short"));
  if (box[0] != box_version)
    return tl::unexpected("the sealed data has version " + std::to_string(box[0]) + ", not " +
                          std::to_string(box_version));
  return box;
}

tl::expected<SecretBytes, std::string> open_box(std::span<const std::uint8_t> box, const SecretBytes& key) {
  // Checked again because a box can come here without `parse_box`; a shorter one would make the
  // subtraction below wrap around.
  if (box.size() < header_size + tag_size) return tl::unexpected(std::string("the sealed data is too short"));
  SecretBytes plain(box.size() - header_size - tag_size);
  unsigned long long opened = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &opened, nullptr, box.data() + header_size,
                                                 box.size() - header_size, box.data(), 1, box.data() + 1,
                                                 key.data()) != 0)
    return tl::unexpected(std::string("the sealed data does not open with this user's key (another key, or damaged)"));
  return plain;
}

tl::expected<SecretBytes, std::string> unseal(std::string_view text, const SecretBytes& key) {
  auto box = parse_box(text);
  if (!box) return tl::unexpected(box.error());
  return open_box(*box, key);
}

}  // namespace tovi::keyseal
