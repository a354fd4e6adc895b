/*
 * Draws a thousand ids from new_uuid_v4 and checks that each has the version 4 layout and that
 * none repeats.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vlm {
namespace {

TEST(Uuid, IsVersion4LowerCaseAndUnique) {
  auto well_formed = [](const std::string& id) {
    // Position 14 holds the version digit, and position 19 the variant, which must be 8, 9, a or
    // b.
    if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (id[i] == '-')) return false;
      if (!dash && std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(well_formed(id)) << id;
    ASSERT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace vlm
