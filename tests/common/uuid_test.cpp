#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vlm {
namespace {

TEST(Uuid, IsVersion4LowerCaseAndUnique) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace vlm
