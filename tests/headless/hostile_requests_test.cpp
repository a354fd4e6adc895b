// Hostile and damaged request lines, sent to a real vlm-headless process:
// each is refused with the usual "bad request" answer, runs nothing, and the
// same process answers the next request.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json_text.hpp"
#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(HostileRequests, AreRefusedAndTheDriverGoesOn) {
  test::TempHome home;
  test::HeadlessClient host;
  const std::string session = (home.config_home() / "vlm-id" / "session.json").string();
  const std::string write_session = R"({"id":1,"cmd":"vlm_shared_write","args":{"token":"t","email":"e"}})";
  const struct {
    std::string name;
    std::string line;
    std::string error;
  } cases[] = {
      // Echoing (dumping) such an id recursed once per level and ended the process.
      {"an id nested 70,000 deep", R"({"id":)" + nested(70000) + R"(,"cmd":"vlm_shared_read"})",
       "bad request: not a JSON value"},
      {"arguments nested 100,000 deep", R"({"id":1,"cmd":"vlm_shared_write","args":{"token":)" + nested(100000) + "}}",
       "bad request: not a JSON value"},
      {"one level past the limit", R"({"id":)" + nested(kMaxJsonDepth) + R"(,"cmd":"vlm_shared_read"})",
       "bad request: not a JSON value"},
      // The reader took a NUL for the end of the line and ran the request.
      {"bytes after a NUL", write_session + "\0garbage"s, "bad request: not a JSON value"},
      // Kept whole in memory before; now dropped as it arrives.
      {"a line over the size limit", std::string(kMaxRequestBytes + 1, '['), "bad request: longer than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.send_raw(c.line);
    const std::optional<std::string> answer = host.read_line(60s);
    ASSERT_TRUE(answer.has_value()) << "the driver ended";
    EXPECT_EQ(json::parse(*answer), (json{{"id", nullptr}, {"ok", false}, {"error", c.error}}));
    const test::Answer next = host.call("vlm_shared_read");
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.value, nullptr);
    EXPECT_FALSE(std::filesystem::exists(session));
  }

  // At the limit the id is taken, and echoed as it came.
  const std::string deepest = nested(kMaxJsonDepth - 1);  // the request object is one level
  host.send_raw(R"({"id":)" + deepest + R"(,"cmd":"vlm_shared_read"})");
  EXPECT_EQ(*host.read_line(10s), R"({"id":)" + deepest + R"(,"ok":true,"value":null})");
}

}  // namespace
}  // namespace vlm
