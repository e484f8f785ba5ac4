#include "framework/update/minisign.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "crypto/base64.h"

namespace tovi::framework {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The file's lines without their "\n" or "\r\n"; the last line may lack its end. None when
// the file has another number of lines.
std::optional<std::vector<std::string_view>> lines_of(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  if (lines.size() != count) return std::nullopt;
  return lines;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exactly(std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The key id, the signature over `message` (the data or its hash) and the global signature
// over the signature and the trusted comment.
Result<void> verify_signed(const MinisignPublicKey& key, const MinisignSignature& signature,
                           std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return fail(ErrorCode::failed, "libsodium could not be initialised");
  if (signature.key_id != key.key_id) {
    return fail(ErrorCode::failed, "the signature was made with another key");
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
    return fail(ErrorCode::failed, "the signature does not match the data");
  }
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return fail(ErrorCode::failed, "the trusted comment does not match its signature");
  }
  return {};
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text, 2);
  if (!lines || !(*lines)[0].starts_with(untrusted_prefix)) {
    return fail(ErrorCode::failed, "the public key is not a minisign public-key file");
  }
  auto bytes = decode_exactly<42>((*lines)[1]);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail(ErrorCode::failed, "the public key is not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto lines = lines_of(file_text, 4);
  if (!lines || !(*lines)[0].starts_with(untrusted_prefix) || !(*lines)[2].starts_with(trusted_prefix)) {
    return fail(ErrorCode::failed, "the signature is not a minisign signature file");
  }
  auto bytes = decode_exactly<74>((*lines)[1]);
  auto global = decode_exactly<64>((*lines)[3]);
  if (!bytes || !global) return fail(ErrorCode::failed, "the signature lines cannot be decoded");
  MinisignSignature signature;
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    signature.prehashed = true;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    signature.prehashed = false;
  } else {
    return fail(ErrorCode::failed, "the signature algorithm is not supported");
  }
  std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
  signature.trusted_comment = std::string((*lines)[2].substr(trusted_prefix.size()));
  signature.global_signature = *global;
  return signature;
}

Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data) {
  if (!signature.prehashed) return verify_signed(key, signature, data);
  MinisignHasher hasher;
  hasher.update(data);
  return minisign_verify_hash(key, signature, hasher.finish());
}

MinisignHasher::MinisignHasher() {
  (void)sodium_ready();
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void MinisignHasher::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_update(&state_, piece.data(), piece.size());
}

MinisignHasher::Hash MinisignHasher::finish() {
  Hash hash{};
  crypto_generichash_final(&state_, hash.data(), hash.size());
  return hash;
}

Result<void> minisign_verify_hash(const MinisignPublicKey& key, const MinisignSignature& signature,
                                  const MinisignHasher::Hash& hash) {
  if (!signature.prehashed) return fail(ErrorCode::failed, "the signature signs the data, not its hash");
  return verify_signed(key, signature, hash);
}

Result<void> minisign_verify(const MinisignPublicKey& key, std::string_view signature_text,
                             std::span<const std::uint8_t> data) {
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return tl::unexpected(signature.error());
  return minisign_verify(key, *signature, data);
}

}  // namespace tovi::framework
