/*
 * Checks base64_decode against fixed inputs, expecting either the decoded bytes or one exact error
 * text. It also checks that decoding undoes base64_encode for every length from 0 to 299.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace vlm {
namespace {

// ok picks which of the two meanings expected has.
struct DecodeCase {
  std::string input;
  std::string expected;  // decoded bytes, or the error text
  bool ok;
};

TEST(Base64, DecodesCanonicalInputAndNamesEachFault) {
  const DecodeCase cases[] = {
      {"", "", true},
      {"QQ==", "A", true},
      {"QUI=", "AB", true},
      {"QUJD", "ABC", true},
      {"QUJDRA==", "ABCD", true},
      {"/+8=", "\xff\xef", true},
      // a foreign byte, reported at its offset
      {"QU!D", "Invalid symbol 33, offset 2.", false},
      {"QUJD-A==", "Invalid symbol 45, offset 4.", false},
      {"QUJD\nQQ==", "Invalid symbol 10, offset 4.", false},
      // the URL-safe alphabet is foreign here
      {"_w==", "Invalid symbol 95, offset 0.", false},
      // misplaced "="
      {"Q=Q=", "Invalid symbol 61, offset 1.", false},
      {"QQ=Q", "Invalid symbol 61, offset 2.", false},
      {"QU=DQUJD", "Invalid symbol 61, offset 2.", false},
      {"====", "Invalid symbol 61, offset 0.", false},
      {"QQ===", "Invalid symbol 61, offset 2.", false},
      // one lone symbol
      {"Q", "Invalid input length: 1", false},
      {"QUJDR", "Invalid input length: 5", false},
      // missing or short padding
      {"QQ", "Invalid padding", false},
      {"QQ=", "Invalid padding", false},
      {"QUI", "Invalid padding", false},
      // unused bits set in the last symbol
      {"QR==", "Invalid last symbol 82, offset 1.", false},
      {"QUJ=", "Invalid last symbol 74, offset 2.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto decoded = base64_decode(c.input);
    // Assert rather than expect: a mismatch ends the test before a failed result would be
    // dereferenced or a good one's error read.
    ASSERT_EQ(decoded.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*decoded, c.expected);
    } else {
      EXPECT_EQ(err(decoded.error()), c.expected);
    }
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.ok()) << i;
    ASSERT_EQ(*decoded, bytes);
    // Because 7 is odd, i * 7 + 3 taken modulo 256 runs through all 256 byte values for i from 0
    // to 255. The string grows by one each pass, so lengths 0 to 299 are each decoded once.
    bytes.push_back(static_cast<char>(i * 7 + 3));
  }
  EXPECT_EQ(base64_encode("hi\n"), "aGkK");
}

}  // namespace
}  // namespace vlm
