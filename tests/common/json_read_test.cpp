/*
 * Checks that decode_json<uint16_t> takes 22 however the Json holds it (signed, unsigned or parsed
 * from text), and that it refuses a negative number, 65536 (one past the u16 range) and a float
 * with the exact message each time.
 */
#include "common/json_read.hpp"

#include <gtest/gtest.h>

namespace vlm {
namespace {

TEST(JsonRead, UnsignedReadersTakeTheNumberWhateverItsStoredSign) {
  // Built in C++ from signed and unsigned integers, and parsed from text.
  const std::pair<Json, std::string> cases[] = {
      {Json(int64_t{22}), ""},
      {Json(uint64_t{22}), ""},
      {Json::parse("22"), ""},
      {Json(int64_t{-1}), "invalid value: integer `-1`, expected u16"},
      {Json(int64_t{65536}), "invalid value: integer `65536`, expected u16"},
      {Json(22.0), "invalid type: floating point `22.0`, expected u16"},
  };
  for (const auto& [value, error] : cases) {
    SCOPED_TRACE(value.dump());
    auto read = decode_json<uint16_t>(value);
    // An empty expected message marks a case that must decode to 22.
    if (error.empty()) {
      ASSERT_TRUE(read.ok()) << err(read.error());
      EXPECT_EQ(*read, 22);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(err(read.error()), error);
    }
  }
}

}  // namespace
}  // namespace vlm
