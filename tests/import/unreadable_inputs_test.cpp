// Paths in the export that are no regular files, or too large, count as
// unreadable at once: a FIFO without writer or /dev/zero must neither block
// the (main) thread nor fill memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "import/input_file.hpp"
#include "import/unicode_text.hpp"
#include "import_fixture.hpp"

namespace vlm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Runs `work` on a thread of its own and fails the whole program if it does
// not end within the bound (a blocked read would never end).
template <class Work>
auto within_seconds(int seconds, Work work) {
  using Value = decltype(work());
  auto task = std::make_shared<std::packaged_task<Value()>>(std::move(work));
  std::future<Value> done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "the import did not end within %d s\n", seconds);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return done.get();
}

void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

// A file of that size, sparse: costs no space.
void make_sparse(const fs::path& path, uintmax_t size) {
  write_text(path, "");
  fs::resize_file(path, size);
}

TEST(ImportUnreadableInputs, AnExportThatIsNoRegularFileOrTooLarge) {
  ImportFixture f;
  f.write_both_files();
  const auto before = f.both_files();
  make_fifo(f.dir() / "fifo.json");
  make_sparse(f.dir() / "huge.json", (uintmax_t{64} << 20) + 1);
  const struct {
    std::string path, error;
  } cases[] = {
      {(f.dir() / "fifo.json").string(), "read " + (f.dir() / "fifo.json").string() + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      {(f.dir() / "huge.json").string(), "read " + (f.dir() / "huge.json").string() + ": larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply answer = within_seconds(10, [&] { return f.import(c.path); });
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, c.error);
  }
  EXPECT_EQ(f.both_files(), before);
}

TEST(ImportUnreadableInputs, KeyFilesAndKnownHostsThatAreNoRegularFiles) {
  ImportFixture f;
  make_key(f.dir() / "id", "ed25519");
  make_fifo(f.dir() / "fifo");
  make_fifo(f.dir() / "pubfifo.pub");
  write_text(f.dir() / "pubfifo", read_text(f.dir() / "id"));
  make_sparse(f.dir() / "big.key", (uintmax_t{1} << 20) + 1);
  make_fifo(f.dir() / "known_hosts");
  write_text(f.dir() / "export.json", R"({"keys":[
      {"label":"fifo","file":"fifo"},{"label":"zero","file":"/dev/zero"},{"label":"big","file":"big.key"},
      {"label":"pub is a fifo","file":"pubfifo"}]})");
  const Reply answer = within_seconds(10, [&] { return f.import((f.dir() / "export.json").string()); });
  ASSERT_TRUE(answer.ok) << answer.text;
  const std::string dir = f.dir().string();
  EXPECT_EQ(json::parse(answer.text),
            json::parse(R"({"hostsAdded":0,"hostsUpdated":0,"identitiesAdded":1,"groupsAdded":0,"forwardsAdded":0,
                            "knownHostsAdded":0,"skipped":["key fifo: missing )" + dir + R"(/fifo",
                            "key zero: missing /dev/zero","key big: missing )" + dir + R"(/big.key"]})"));
  const json identity = f.value("get_vault")["identities"][0];
  EXPECT_EQ(identity["label"], "pub is a fifo");
  EXPECT_EQ(identity["publicKey"], nullptr);
}

TEST(ImportUnreadableInputs, ReadTextFileLimits) {
  TempDir dir;
  const fs::path exact = dir.path() / "exact";
  make_sparse(exact, uintmax_t{1} << 20);
  const Result<std::string> at_limit = import::read_text_file(exact, 1);
  ASSERT_TRUE(at_limit.ok()) << err(at_limit.error());
  EXPECT_EQ(at_limit->size(), size_t{1} << 20);
  make_sparse(exact, (uintmax_t{1} << 20) + 1);
  EXPECT_EQ(err(import::read_text_file(exact, 1).error()), "larger than 1 MiB");
  EXPECT_EQ(err(import::read_text_file(dir.path() / "none", 1).error()), "No such file or directory (os error 2)");
}

TEST(ImportUnreadableInputs, WhatCountsAsUtf8) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII\0with NUL"s, true},
      {"\u00e9\u20ac\U0001F600", true},
      {"\xe9t\xe9", false},          // Latin-1
      {"\xc0\xaf", false},            // overlong
      {"\xed\xa0\x80", false},        // a surrogate
      {"\xf4\x90\x80\x80", false},    // above U+10FFFF
      {"ok \xe2\x82", false},         // cut short at the end
      {"\x80 stray", false},          // a lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(import::is_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace vlm::test
