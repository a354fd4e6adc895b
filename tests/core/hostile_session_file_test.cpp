// Hostile and damaged shared session files, read and written by a real
// vlm-headless process: vlm_shared_read answers null at once, the file stays
// as it is, and the same process answers the next request; vlm_shared_write
// never replaces what is not a regular file, nor writes what could not be
// read back.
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

// The file, or the file its link leads to, is a FIFO or a device node: the
// write is refused with the file's name and the node stays. (It was replaced
// by a regular file: as root, a link to a system device destroyed it.)
TEST(HostileSessionFile, WritesReplaceRegularFilesOnly) {
  test::TempHome home;
  test::HeadlessClient host;
  const fs::path path = home.config_home() / "vlm-id" / "session.json";
  fs::create_directories(path.parent_path());
  const fs::path fifo = home.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = home.root() / "device";
  const bool with_device = test::make_device_node(device);  // needs CAP_MKNOD
  const fs::path elsewhere = home.root() / "synced" / "session.json";
  fs::create_directories(elsewhere.parent_path());
  test::write_text(elsewhere, "{}");

  const struct {
    fs::path target;  // what the session file's path leads to
    bool as_link;
    std::string error;  // empty: written
  } cases[] = {
      {fifo, false, path.string() + " is not a regular file"},
      {fifo, true, path.string() + " leads to " + fifo.string() + ", which is not a regular file"},
      {device, true, path.string() + " leads to " + device.string() + ", which is not a regular file"},
      {elsewhere, true, ""},
  };
  for (const auto& c : cases) {
    if (c.target == device && !with_device) continue;
    SCOPED_TRACE(c.target.string() + (c.as_link ? " through a link" : ""));
    if (c.as_link) {
      fs::create_symlink(c.target, path);
    } else {
      fs::rename(c.target, path);
    }
    const fs::path node = c.as_link ? c.target : path;
    const fs::file_type type = fs::symlink_status(node).type();
    const test::Answer written = host.call("vlm_shared_write", {{"token", "t"}, {"email", "e"}});
    EXPECT_EQ(written.ok ? "" : written.error, c.error);
    EXPECT_EQ(fs::symlink_status(node).type(), type);
    EXPECT_EQ(fs::symlink_status(path).type(), c.as_link ? fs::file_type::symlink : type);
    if (c.error.empty()) {
      EXPECT_EQ(test::read_text(c.target), R"({"email":"e","token":"t"})");
    }
    if (c.as_link) {
      fs::remove(path);
    } else {
      fs::rename(path, c.target);
    }
  }
}

// A token that would make the file larger than its reader's 1 MiB is refused
// and the session stays as it was (it was written, then read as no session).
TEST(HostileSessionFile, ATokenPastTheReadCapIsRefused) {
  test::TempHome home;
  test::HeadlessClient host;
  const fs::path path = home.config_home() / "vlm-id" / "session.json";
  ASSERT_TRUE(host.call("vlm_shared_write", {{"token", "t"}, {"email", "e"}}).ok);
  const test::Answer large = host.call("vlm_shared_write", {{"token", std::string(2 << 20, 'x')}, {"email", "e"}});
  EXPECT_FALSE(large.ok);
  EXPECT_EQ(large.error, "the session file " + path.string() + " would be larger than 1 MiB");
  EXPECT_EQ(host.call("vlm_shared_read").value, json::parse(R"({"email":"e","token":"t"})"));
}

}  // namespace
}  // namespace vlm
