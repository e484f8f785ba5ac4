// The sealer's box format on libsodium alone (no keyring).

#include "keyseal/sealed_box.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

namespace tovi::keyseal {
namespace {

// The span borrows the characters, so the text must outlive its use. Its size comes from the view,
// which keeps NUL bytes inside a secret.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Turns an altered box back into text that unseal accepts as base64, so a refusal is due to the
// bytes. The box of "sk-tamper-me" has 1 + 24 + 12 + 16 = 53 bytes and gives 72 characters, after
// the closing NUL is dropped.
std::string base64(const std::vector<std::uint8_t>& box) {
  std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

class SealedBoxTest : public ::testing::Test {
 protected:
  // libsodium has to be initialised before its other functions are used. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(init_sodium()); }
};

TEST_F(SealedBoxTest, ASealedSecretOpensWithItsKeyAndAFreshNonceEachTime) {
  SecretBytes key = new_master_key();
  // The empty secret still makes a box, so opening it must give an empty text and not an error.
  // The third secret ends in a line end and a space, which must survive although white space
  // around the sealed text is ignored.
  for (std::string secret : {std::string(), std::string("sk-a"), std::string("\0\xff\n ", 4), std::string(100000, 'k')}) {
    std::string first = seal(bytes_of(secret), key);
    std::string second = seal(bytes_of(secret), key);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size() % 4, 0u);  // standard padded base64
    EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    auto opened = unseal(" \r\n" + first + "\n\n", key);  // white space around it is ignored
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->text(), secret);
  }
}

TEST_F(SealedBoxTest, AChangedByteAnywhereAnotherKeyOrAnotherVersionFails) {
  SecretBytes key = new_master_key();
  auto box = parse_box(seal(bytes_of("sk-tamper-me"), key)).value();
  const std::string no_open = "the sealed data does not open with this user's key (another key, or damaged)";
  struct Case {
    const char* what;
    std::size_t index;
    std::string reason;
  };
  // Byte 0 is the version, 1 to 24 the nonce, and the ciphertext starts at 25 with the tag at its
  // end. Flipping the lowest bit turns version 1 into 0, which is reported as such before the key
  // is tried.
  const std::vector<Case> cases = {
      {"the version", 0, "the sealed data has version 0, not 1"},
      {"the nonce's first byte", 1, no_open},
      {"the nonce's last byte", 24, no_open},
      {"the ciphertext", 25, no_open},
      {"the tag's last byte", box.size() - 1, no_open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto changed = box;
    changed[c.index] ^= 1;
    auto opened = unseal(base64(changed), key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.reason);
  }
  auto version_two = box;
  version_two[0] = 2;
  EXPECT_EQ(unseal(base64(version_two), key).error(), "the sealed data has version 2, not 1");
  EXPECT_EQ(unseal(base64(box), new_master_key()).error(), no_open);
  auto shortened = box;
  // This leaves 40 bytes, one less than the 41 of a box around an empty secret.
  shortened.resize(1 + 24 + 15);
  EXPECT_EQ(unseal(base64(shortened), key).error(), "the sealed data is too short");
}

TEST_F(SealedBoxTest, TextThatIsNotStandardPaddedBase64IsRefused) {
  SecretBytes key = new_master_key();
  std::string good = seal(bytes_of("sk-b"), key);
  std::string urlsafe = good;
  for (char& c : urlsafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = good.substr(0, good.find('='));
  // The secret of 4 bytes makes a box of 45 and a text of 60 characters. One character less or
  // more no longer forms groups of four, and a space inside the text is refused even though one
  // around it is not.
  for (const std::string& text : {std::string("not base64!"), good.substr(0, good.size() - 1), good + "A",
                                  good.substr(0, 10) + " " + good.substr(10)}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(unseal(text, key).error(), "the sealed text is not valid base64");
  }
  // The nonce is random, so the text may contain neither "+" nor "/". Both alphabets then spell it
  // alike and there is nothing to refuse.
  if (urlsafe != good) {
    EXPECT_FALSE(unseal(urlsafe, key));
  }
  if (unpadded != good) {
    EXPECT_FALSE(unseal(unpadded, key));
  }
}

}  // namespace
}  // namespace tovi::keyseal
