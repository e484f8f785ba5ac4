/*
 * Holds the hex, SHA-256, base64 and random helpers to fixed results, and expects malformed text
 * to be refused as a whole rather than decoded in part.
 */
#include <gtest/gtest.h>

#include <set>

#include "crypto/base64.h"
#include "crypto/hex.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

using namespace tovi::crypto;

TEST(Hex, LowerTwoDigitsPerByte) {
  std::vector<std::uint8_t> bytes{0, 15, 16, 255};
  EXPECT_EQ(hex_lower(bytes), "000f10ff");
  std::string s = "x";
  // The text is appended, so what the string already holds must survive, also when there are no
  // bytes to add.
  hex_lower_into({}, s);
  EXPECT_EQ(s, "x");
  hex_lower_into(bytes, s);
  EXPECT_EQ(s, "x000f10ff");
  EXPECT_EQ(hex_decode("000F10ff"), bytes);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_lower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, RoundTripsAndRejectsMalformed) {
  struct Case { std::string plain, padded, url; };
  for (const auto& c : std::vector<Case>{{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"},
                                         {"foo", "Zm9v", "Zm9v"}, {"\xfb\xff", "+/8=", "-_8"}}) {
    EXPECT_EQ(base64_encode(c.plain), c.padded);
    std::vector<std::uint8_t> bytes(c.plain.begin(), c.plain.end());
    EXPECT_EQ(base64url_encode(bytes), c.url);
    EXPECT_EQ(base64_decode(c.padded), bytes);
  }
  // Missing padding, padding in the middle, joined encodings and the URL alphabet are each
  // refused; the decoder takes the standard padded form.
  for (const char* bad : {"Zg", "Zg=a", "Z===", "Zm9v Zg==", "Zg==Zm9v", "-_8="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Random, DrawsDiffer) {
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 16; ++i) seen.insert(random_bytes(16));
  // The set drops duplicates, so 16 entries mean that no draw repeated.
  EXPECT_EQ(seen.size(), 16u);
}
