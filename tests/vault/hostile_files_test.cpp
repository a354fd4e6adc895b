// Hostile and damaged vault.json and known_hosts.json, read by a real
// vlm-headless process: each is refused at once with the file's usual error,
// nothing is written over it, and the same process answers the next request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "common/json_text.hpp"
#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace vlm::test {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using nlohmann::json;

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// An object of `keys` members whose last key repeats an earlier one.
std::string wide_object_with_a_repeat(size_t keys) {
  std::string text = "{";
  for (size_t i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text + "\"k12345\":0}";
}

// One of the two files, with a command that reads it and one that changes it.
struct OwnFile {
  std::string kind;  // as the errors name it
  std::string name;
  std::string empty_text;
  std::string read_command;
  std::string change_command;
  json change_args;
};

// What stands at a path, to tell that it was left as it was.
std::string what_is_at(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
  if (fs::is_fifo(status)) return "fifo";
  if (fs::is_directory(status)) return "directory";
  if (fs::file_size(path) > (size_t{1} << 20)) return "file of " + std::to_string(fs::file_size(path)) + " bytes";
  return "file: " + read_text(path);
}

TEST(HostileOwnFiles, AreRefusedAndKept) {
  TempHome home;
  HeadlessClient host;
  fs::create_directories(home.app_config_dir());
  const OwnFile files[] = {
      {"vault", "vault.json", "{}", "get_vault", "save_host", {{"item", {{"id", "h"}}}}},
      {"known-hosts", "known_hosts.json", "[]", "list_known_hosts", "knownhost_add",
       {{"item", {{"host", "h"}, {"port", 22}, {"keyType", "t"}, {"key", "k"}, {"fingerprint", ""}}}}},
  };
  for (const OwnFile& file : files) {
    const fs::path path = home.app_config_dir() / file.name;
    const std::string wide = "[" + wide_object_with_a_repeat(20000) + "]";
    const struct {
      std::string name;
      std::function<void()> make;
      std::string cause;
    } cases[] = {
        // Answering it dumped the value (recursing once per level) or the
        // parse took gigabytes.
        {"nesting 100,000 deep", [&] { write_text(path, nested(100000)); },
         "line 1 column 513: nesting deeper than 512 levels"},
        {"bytes after a NUL", [&] { write_text(path, file.empty_text + "\0junk"s); },
         "line 1 column 3: unexpected NUL byte"},
        // Reading one of these blocked the main thread for ever or filled memory.
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, "not a regular file"},
        {"a directory", [&] { fs::create_directory(path); }, "not a regular file"},
        {"over 64 MiB", [&] {
           write_text(path, "");
           fs::resize_file(path, (uintmax_t{64} << 20) + 1);
         }, "larger than 64 MiB"},
        {"a large object with a repeated key", [&] { write_text(path, wide); },
         "line 1 column " + std::to_string(wide.size() - 4) + ": duplicate field `k12345`"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(file.name + ": " + c.name);
      c.make();
      const std::string before = what_is_at(path);
      const std::string error = "cannot use the " + file.kind + " file " + path.string() + " (kept unchanged): " + c.cause;
      EXPECT_EQ(host.call(file.read_command, json::object(), std::chrono::seconds(20)).error, error);
      EXPECT_EQ(host.call(file.change_command, file.change_args, std::chrono::seconds(20)).error, error);
      EXPECT_EQ(what_is_at(path), before);
      fs::remove_all(path);
      const Answer next = host.call(file.read_command);
      EXPECT_TRUE(next.ok) << next.error;
    }
  }
}

}  // namespace
}  // namespace vlm::test
