// Hostile and damaged shared session files, read by a real vlm-headless
// process: vlm_shared_read answers null at once, the file stays as it is, and
// the same process answers the next request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using nlohmann::json;

TEST(HostileSessionFile, ReadsAsNoSessionAndIsKept) {
  test::TempHome home;
  test::HeadlessClient host;
  const fs::path path = home.config_home() / "vlm-id" / "session.json";
  fs::create_directories(path.parent_path());
  const std::string session = R"({"email":"e","token":"t"})";
  const struct {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      // Answering it dumped the value, recursing once per level.
      {"nesting 100,000 deep", [&] { test::write_text(path, std::string(100000, '[') + std::string(100000, ']')); }},
      // The reader took the NUL for the end of the text.
      {"bytes after a NUL", [&] { test::write_text(path, session + "\0junk"s); }},
      // Read for ever, blocking the main thread or filling memory.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }},
      {"over 1 MiB", [&] { test::write_text(path, session + std::string(1 << 20, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const fs::file_type type = fs::symlink_status(path).type();
    const test::Answer read = host.call("vlm_shared_read", json::object(), std::chrono::seconds(10));
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.value, nullptr);
    EXPECT_EQ(fs::symlink_status(path).type(), type);
    fs::remove(path);
    ASSERT_TRUE(host.call("vlm_shared_write", {{"token", "t"}, {"email", "e"}}).ok);
    EXPECT_EQ(host.call("vlm_shared_read").value, json::parse(session));
    fs::remove(path);
  }
}

}  // namespace
}  // namespace vlm
