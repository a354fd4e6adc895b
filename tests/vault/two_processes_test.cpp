// Two host processes on one configuration directory (two windows, or the
// window and the headless driver): every acknowledged save is kept.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace vlm::test {
namespace {
using nlohmann::json;

// Sends `count` requests from each driver at once, then takes every answer.
void interleave(HeadlessClient (&drivers)[2], int count, const std::function<json(int driver, int i)>& item,
                const std::string& command) {
  std::vector<int64_t> ids[2];
  for (int i = 0; i < count; ++i) {
    for (int d = 0; d < 2; ++d) ids[d].push_back(drivers[d].send(command, {{"item", item(d, i)}}));
  }
  for (int d = 0; d < 2; ++d) {
    for (int64_t id : ids[d]) {
      const Answer answer = drivers[d].await(id);
      ASSERT_TRUE(answer.ok) << answer.error;
    }
  }
}

TEST(TwoProcesses, KeepEveryAcknowledgedSave) {
  TempHome home;
  HeadlessClient drivers[2];
  constexpr int kEach = 40;  // without the lock, about half of the saves were lost
  interleave(drivers, kEach, [](int d, int i) { return json{{"id", "p" + std::to_string(d) + "-" + std::to_string(i)}}; },
             "save_host");
  EXPECT_EQ(drivers[0].call("get_vault").value["hosts"].size(), 2u * kEach);
  interleave(drivers, kEach, [](int d, int i) {
    return json{{"host", "h" + std::to_string(d) + "-" + std::to_string(i)}, {"port", 22}, {"keyType", "t"},
                {"key", "k"}, {"fingerprint", ""}};
  }, "knownhost_add");
  EXPECT_EQ(drivers[1].call("list_known_hosts").value.size(), 2u * kEach);
}

}  // namespace
}  // namespace vlm::test
