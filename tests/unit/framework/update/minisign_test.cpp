/*
 * Checks the parsing of minisign keys and signatures, and the verification of data, with two key
 * pairs shared by the whole suite. Good signatures are shown to verify in the prehashed and the
 * legacy form, over whole data and over a hash built from pieces. For the refusals, the helpers
 * split a signature into lines, change the text or the decoded bytes of one line, and join the
 * lines again, so a bad input can differ from a good one in a single place.
 */
#include "framework/update/minisign.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/base64.h"
#include "support/minisign_keys.h"

namespace tovi::framework {
namespace {

using test::MinisignKey;

// The span points into the given text and must not outlive it.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Splits at LF and drops it. Text after the last LF is left out: "a\nb" gives only "a". So joined
// restores the input exactly only when that ends in a line end.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Decodes a base64 line, lets `edit` change the bytes, and encodes them again.
template <typename F>
std::string edit_line(const std::string& line, F edit) {
  auto decoded = crypto::base64_decode(line);
  EXPECT_TRUE(decoded);
  edit(*decoded);
  return crypto::base64_encode(std::span<const std::uint8_t>(*decoded));
}

// The key pairs are created once before the first test and deleted after the last; the tests only
// read from them. The signed data is 23 + 3000 = 3023 bytes long.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signer = new MinisignKey("signer");
    other = new MinisignKey("other");
  }
  static void TearDownTestSuite() {
    delete signer;
    delete other;
  }
  MinisignPublicKey key() const {
    auto parsed = parse_minisign_public_key(signer->public_key_file());
    EXPECT_TRUE(parsed) << parsed.error().message;
    return *parsed;
  }
  static inline MinisignKey* signer = nullptr;
  static inline MinisignKey* other = nullptr;
  const std::string data = std::string("#!/bin/sh\necho package\n") + std::string(3000, 'x');
};

TEST_F(MinisignTest, SignaturesOfTheMinisignProgramVerifyInBothForms) {
  EXPECT_TRUE(minisign_verify(key(), signer->sign(data), bytes(data)));
  EXPECT_TRUE(minisign_verify(key(), signer->sign(data, /*legacy=*/true), bytes(data)));
  // Empty data is a valid message with a signature of its own.
  EXPECT_TRUE(minisign_verify(key(), signer->sign("", false), bytes("")));
  // Line ends written as CR LF read the same.
  std::string crlf;
  for (const auto& line : lines(signer->sign(data))) crlf += line + "\r\n";
  EXPECT_TRUE(minisign_verify(key(), crlf, bytes(data)));
}

// The hash of the data given in pieces as they arrive, however they are cut.
MinisignHasher::Hash hash_in_pieces(std::string_view data, std::size_t piece) {
  MinisignHasher hasher;
  // The last piece is clipped by substr. The piece size must be above zero, or the loop would
  // never advance.
  for (std::size_t at = 0; at < data.size(); at += piece) hasher.update(bytes(data.substr(at, piece)));
  // An empty update must leave the hash as it is.
  hasher.update({});
  return hasher.finish();
}

TEST_F(MinisignTest, APrehashedSignatureVerifiesAgainstTheHashOfPiecesAndOnlyOfTheSameData) {
  auto signature = parse_minisign_signature(signer->sign(data));
  ASSERT_TRUE(signature) << signature.error().message;
  // For the 3023 bytes, a piece size of 128 gives 23 full pieces and one of 79 bytes, while 4096
  // and the data's own size each give a single piece. The hash has to be the same every time.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{128}, std::size_t{4096}, data.size()}) {
    EXPECT_TRUE(minisign_verify_hash(key(), *signature, hash_in_pieces(data, piece))) << piece;
  }
  std::string changed = data;
  // Changes only the last byte, so the final piece has to count in the hash.
  changed.back() = 'y';
  EXPECT_FALSE(minisign_verify_hash(key(), *signature, hash_in_pieces(changed, 128)));
  EXPECT_FALSE(minisign_verify_hash(key(), *signature, hash_in_pieces(data.substr(1), 128)));
  // A legacy signature signs the bytes themselves: the hash of the same bytes is no proof.
  auto legacy = parse_minisign_signature(signer->sign(data, /*legacy=*/true));
  ASSERT_TRUE(legacy) << legacy.error().message;
  EXPECT_FALSE(minisign_verify_hash(key(), *legacy, hash_in_pieces(data, 128)));
}

TEST_F(MinisignTest, EveryOtherSignatureIsRefused) {
  const std::string good = signer->sign(data);
  const auto good_lines = lines(good);
  // Works on a copy, so each case starts from the untouched good signature.
  auto with_line = [&](std::size_t index, std::string line) {
    auto copy = good_lines;
    copy[index] = std::move(line);
    return joined(copy);
  };
  std::string tampered = data;
  // Byte 10 is the "e" of "echo"; flipping its lowest bit makes it "d" and keeps the length.
  tampered[10] ^= 1;
  // The decoded line holds two algorithm bytes, eight key-id bytes and then the signature, so the
  // key id starts at index 2.
  const auto signer_id = crypto::base64_decode(good_lines[1])->at(2);  // first key-id byte

  struct Case {
    const char* what;
    std::string signature;
    std::string data;
  };
  // Several cases pass one check to reach a later one. Another key's signature carrying the
  // signer's key id gets past the id comparison, so the signature itself has to fail. An edited
  // trusted comment leaves the data signature valid and is caught by the global signature. The
  // line cut to 96 characters is still valid base64, but decodes to 72 bytes instead of 74.
  const std::vector<Case> cases = {
      {"tampered data", good, tampered},
      {"data cut short", good, data.substr(0, data.size() - 1)},
      {"the legacy form over tampered data", signer->sign(data, true), tampered},
      {"another key", other->sign(data), data},
      {"another key, given the signer's key id",
       with_line(1, edit_line(lines(other->sign(data))[1],
                              [&](auto& b) { std::copy_n(crypto::base64_decode(good_lines[1])->begin() + 2, 8, b.begin() + 2); })),
       data},
      {"a different key id", with_line(1, edit_line(good_lines[1], [&](auto& b) { b[2] = signer_id ^ 0x40; })), data},
      {"an edited trusted comment", with_line(2, good_lines[2] + "x"), data},
      {"a trusted comment without its prefix", with_line(2, good_lines[2].substr(8)), data},
      {"an edited global signature", with_line(3, edit_line(good_lines[3], [](auto& b) { b[0] ^= 1; })), data},
      {"an unknown algorithm", with_line(1, edit_line(good_lines[1], [](auto& b) { b[1] = 'X'; })), data},
      {"the prehashed mark on a legacy signature",
       with_line(1, edit_line(lines(signer->sign(data, true))[1], [](auto& b) { b[1] = 'D'; })), data},
      {"an empty signature", "", data},
      {"undecodable base64", with_line(1, "%%%%" + good_lines[1].substr(4)), data},
      {"a signature line of another length", with_line(1, good_lines[1].substr(0, 96)), data},
      {"no untrusted comment", with_line(0, "comment: x"), data},
      {"a missing line", joined({good_lines[0], good_lines[1], good_lines[2]}), data},
      {"an extra line", good + "more\n", data},
      {"an empty line after the end", good + "\n", data},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(minisign_verify(key(), c.signature, bytes(c.data))) << c.what;
  }
}

TEST_F(MinisignTest, OnlyAnEd25519PublicKeyFileIsAKey) {
  const auto pub = lines(signer->public_key_file());
  // Shows that splitting and joining keeps the file valid, so the refusals below come from their
  // edits.
  EXPECT_TRUE(parse_minisign_public_key(joined(pub)));
  EXPECT_TRUE(parse_minisign_public_key(pub[0] + "\n" + pub[1]));  // without the last line end
  // The 40-character cut decodes cleanly to 30 bytes, so it is the length that is refused. The "D"
  // edit yields "ED", a mark that prehashed signatures carry but a public key must not.
  const std::vector<std::string> bad = {
      "",
      pub[1] + "\n",                                    // no comment line
      "comment: x\n" + pub[1] + "\n",                   // not the untrusted comment
      pub[0] + "\n" + pub[1].substr(0, 40) + "\n",      // too short
      pub[0] + "\n" + pub[1] + "\nextra\n",             // a third line
      pub[0] + "\n" + edit_line(pub[1], [](auto& b) { b[1] = 'D'; }) + "\n",  // not "Ed"
      pub[0] + "\n!" + pub[1].substr(1) + "\n",         // not base64
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_minisign_public_key(text)) << text;
}

}  // namespace
}  // namespace tovi::framework
