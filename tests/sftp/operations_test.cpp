// Listing, resolving, creating, renaming and removing against the real sshd.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "sftp/operations.hpp"
#include "sftp/sftp_fixture.hpp"
#include "sftp/transfer.hpp"
#include "ssh/shell.hpp"

namespace vlm {
namespace {
namespace fs = std::filesystem;
using test::SftpTest;

// Tests the sftp operations (list, join, canonicalize, mkdir, rename, remove, download) against a
// real sshd through the SftpTest fixture's state, conn, sshd, home, remote(), connect(), err() and
// events. Each test builds a tree under the sshd home directory, hands it to the test user, calls
// operations, then checks both the returned Result or Status and the file system itself. names_of
// and entry_named read a listing, and status_of folds a Result into a Status so commands of
// different result types share one table. A name that is not UTF-8 shows U+FFFD, while its path
// escapes each bad byte as a NUL and two lowercase hex digits, which the commands tried here take
// back to the raw bytes.
std::vector<std::string> names_of(const std::vector<sftp::SftpEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

// Linear search that throws, so a missing entry fails the test with its name; with two equal names
// the first wins, which is why the UTF-8 test below indexes by position instead.
const sftp::SftpEntry& entry_named(const std::vector<sftp::SftpEntry>& entries, const std::string& name) {
  for (const auto& entry : entries) {
    if (entry.name == name) return entry;
  }
  throw std::runtime_error("no entry " + name);
}

TEST_F(SftpTest, ListingPutsDirectoriesFirstThenNameBytesWithEveryField) {
  const fs::path dir = sshd->home_dir() / "list";
  fs::create_directories(dir / "zdir");
  fs::create_directories(dir / "Adir");
  for (const char* name : {"B", "_x", "aa", ".hidden", "..."}) test::make_file(dir / name, "");
  test::make_file(dir / "a", "12345");
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0640), 0);
  // The modified time is the largest 32-bit unsigned value, so it must come through without
  // truncation; the access time differs from it, so a mix-up of the two would show.
  const timespec times[2] = {{1'000, 0}, {4'294'967'295, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
  fs::create_directory_symlink(dir / "zdir", dir / "link");
  test::give_to_test_user(dir);
  // Changed after give_to_test_user, so B alone shows owner "0" while the rest show the test
  // user's numeric id "4242".
  ASSERT_EQ(::lchown((dir / "B").c_str(), 0, 0), 0);

  // Traced order: directories Adir then zdir (0x41 before 0x7A), then files by bytes: "..." and
  // ".hidden" (0x2E), "B" (0x42), "_x" (0x5F), "a", "aa", "link".
  auto listed = sftp::list(state, conn, dir.string());
  ASSERT_TRUE(listed) << err(listed.error());
  // A link to a directory counts as a file; "." and ".." never show.
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"Adir", "zdir", "...", ".hidden", "B", "_x", "a", "aa", "link"}));

  const auto& a = entry_named(*listed, "a");
  EXPECT_EQ(a.path, dir.string() + "/a");
  EXPECT_FALSE(a.isDir);
  EXPECT_FALSE(a.isSymlink);
  EXPECT_EQ(a.size, 5u);
  // Octal 0100640: the file-type bits 0100000 are kept along with the mode 0640.
  EXPECT_EQ(a.permissions, 0100640u);
  EXPECT_EQ(a.modified, 4'294'967'295);
  EXPECT_EQ(a.owner, "4242");
  EXPECT_EQ(a.group, "4242");
  EXPECT_EQ(entry_named(*listed, "B").owner, "0");
  const auto& zdir = entry_named(*listed, "zdir");
  EXPECT_TRUE(zdir.isDir);
  EXPECT_FALSE(zdir.isSymlink);
  const auto& link = entry_named(*listed, "link");
  EXPECT_TRUE(link.isSymlink);
  EXPECT_FALSE(link.isDir);
  // The symlink type bits, so the link is reported as itself, not as the zdir it points to.
  EXPECT_EQ(*link.permissions & 0xF000u, 0xA000u);

  // Key order is fixed; 33184 is the decimal form of 0100640 octal (32768 + 416).
  EXPECT_EQ(sftp::to_json(a).dump(),
            R"({"name":"a","path":")" + dir.string() +
                R"(/a","isDir":false,"isSymlink":false,"size":5,"permissions":33184,"modified":4294967295,"owner":"4242","group":"4242"})");
}

TEST_F(SftpTest, ListedPathsJoinTheGivenPathAsWritten) {
  const fs::path dir = sshd->home_dir() / "joined";
  fs::create_directories(dir / "empty");
  test::make_file(dir / "f", "");
  test::give_to_test_user(dir);
  struct Case {
    std::string listed;
    std::string path_of_f;
  };
  // A trailing "/" is not doubled, a relative path stays relative, and an inner "//" is kept as
  // written.
  for (const Case& c : {Case{dir.string() + "/", dir.string() + "/f"}, Case{dir.string(), dir.string() + "/f"},
                        Case{"joined", "joined/f"}, Case{"./joined//", "./joined//f"}}) {
    auto listed = sftp::list(state, conn, c.listed);
    ASSERT_TRUE(listed) << c.listed << ": " << err(listed.error());
    EXPECT_EQ(entry_named(*listed, "f").path, c.path_of_f) << c.listed;
  }
  // An empty directory is an empty vector, not an error.
  auto empty = sftp::list(state, conn, (dir / "empty").string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // An empty parent becomes the root, a parent ending in "/" gets no second one, any other gets
  // one "/".
  EXPECT_EQ(sftp::join("/", "x"), "/x");
  EXPECT_EQ(sftp::join("", "x"), "/x");
  EXPECT_EQ(sftp::join("a//", "x"), "a//x");
  EXPECT_EQ(sftp::join("/home/u", "x"), "/home/u/x");
}

TEST_F(SftpTest, NamesThatAreNotUtf8KeepTheirBytesThroughEveryCommand) {
  // "x\xFF" shows as "x\uFFFD", like the valid name "x\uFFFD" beside it;
  // their paths differ, and each command acts on the file its path names.
  const fs::path dir = sshd->home_dir() / "bytes";
  fs::create_directories(dir / "dir\xFE");
  test::make_file(dir / "x\xFF", "raw");
  test::make_file(dir / "x\xEF\xBF\xBD", "replacement");
  test::make_file(dir / "cut\xE2\x82", "");
  test::make_file(dir / "dir\xFE" / "in\xFF", "inner");
  test::give_to_test_user(dir);
  const std::string base = dir.string();
  // Escape form: "dir\xFE" gives the path "dir" NUL "fe"; the cut sequence "\xE2\x82" shows one
  // U+FFFD in its name but escapes each byte in its path.
  const std::string nul(1, '\0');
  const std::string r = "\uFFFD";

  auto listed = sftp::list(state, conn, base);
  ASSERT_TRUE(listed) << err(listed.error());
  struct Shown {
    std::string name;
    std::string path;
    bool operator==(const Shown&) const = default;
  };
  std::vector<Shown> shown;
  for (const auto& entry : *listed) shown.push_back({entry.name, entry.path});
  // Directories first, then by the server's bytes; a valid name keeps its
  // path exactly.
  EXPECT_EQ(shown, (std::vector<Shown>{{"dir" + r, base + "/dir" + nul + "fe"},
                                       {"cut" + r, base + "/cut" + nul + "e2" + nul + "82"},
                                       {"x" + r, base + "/x" + r},
                                       {"x" + r, base + "/x" + nul + "ff"}}));
  // shown[2] is the valid name, whose path is its own bytes; it sorts before the raw one because
  // 0xEF is below 0xFF.
  const std::string raw_dir = shown[0].path;
  const std::string raw_file = shown[3].path;
  const std::string valid_file = shown[2].path;

  const fs::path local = home.root() / "copy";
  auto copied = sftp::download(state, conn, raw_file, local.string());
  ASSERT_TRUE(copied) << err(copied.error());
  EXPECT_EQ(test::file_bytes(local), "raw");
  EXPECT_EQ(*sftp::canonicalize(state, conn, raw_dir + "/."), raw_dir);
  auto inner = sftp::list(state, conn, raw_dir);
  ASSERT_TRUE(inner) << err(inner.error());
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ(inner->front().path, raw_dir + "/in" + nul + "ff");
  ASSERT_TRUE(sftp::mkdir(state, conn, raw_dir + "/made"));
  EXPECT_TRUE(fs::is_directory(dir / "dir\xFE" / "made"));

  ASSERT_TRUE(sftp::rename(state, conn, raw_file, base + "/renamed"));
  EXPECT_EQ(test::file_bytes(dir / "renamed"), "raw");
  ASSERT_TRUE(sftp::remove(state, conn, valid_file, false));
  EXPECT_FALSE(fs::exists(dir / "x\xEF\xBF\xBD"));
  EXPECT_TRUE(fs::exists(dir / "renamed"));
  ASSERT_TRUE(sftp::remove(state, conn, raw_dir, true));
  EXPECT_FALSE(fs::exists(dir / "dir\xFE"));

  // A NUL that is no escape of ours names nothing: refused, nothing touched.
  for (const std::string& odd : {base + "/x" + nul + "41", base + "/x" + nul + "FF", base + "/x" + nul + "f",
                                 base + "/x" + nul + "ef" + nul + "bf" + nul + "bd"}) {
    // None of these is a form a listing produces: an escaped byte that is valid alone, uppercase
    // digits, a single digit, or an escaped valid UTF-8 sequence.
    EXPECT_EQ(err(sftp::remove(state, conn, odd, false).error()), "invalid remote path");
  }
  // A trailing NUL with nothing after it is refused too.
  EXPECT_EQ(err(sftp::list(state, conn, base + nul).error()), "invalid remote path");
  EXPECT_TRUE(fs::exists(dir / "renamed"));
}

TEST_F(SftpTest, ListingFailuresNameThePath) {
  const std::string missing = remote("missing");
  auto listed = sftp::list(state, conn, missing);
  ASSERT_FALSE(listed);
  // A listing failure carries "read_dir", the path, then the server's status text.
  EXPECT_EQ(err(listed.error()), "read_dir " + missing + ": No such file: No such file");
  EXPECT_EQ(err(sftp::list(state, "no-such-connection", "/").error()), "not connected");
}

TEST_F(SftpTest, CanonicalizeMkdirAndRenameAnswerTheServer) {
  fs::create_directories(sshd->home_dir() / "real");
  test::give_to_test_user(sshd->home_dir() / "real");
  auto home = sftp::canonicalize(state, conn, ".");
  ASSERT_TRUE(home) << err(home.error());
  EXPECT_EQ(*home, sshd->home_dir().string());
  EXPECT_EQ(*sftp::canonicalize(state, conn, remote("real/../real")), remote("real"));
  EXPECT_EQ(err(sftp::canonicalize(state, conn, remote("missing/x")).error()), "No such file: No such file");

  ASSERT_TRUE(sftp::mkdir(state, conn, remote("made")));
  EXPECT_TRUE(fs::is_directory(sshd->home_dir() / "made"));
  EXPECT_EQ(err(sftp::mkdir(state, conn, remote("missing/child")).error()), "No such file: No such file");
  EXPECT_FALSE(fs::exists(sshd->home_dir() / "missing"));
  // Creating an existing directory is expected to answer the generic Failure status.
  EXPECT_EQ(err(sftp::mkdir(state, conn, remote("made")).error()), "Failure: Failure");

  ASSERT_TRUE(sftp::rename(state, conn, remote("made"), remote("renamed")));
  EXPECT_TRUE(fs::is_directory(sshd->home_dir() / "renamed"));
  EXPECT_EQ(err(sftp::rename(state, conn, remote("made"), remote("other")).error()), "No such file: No such file");
  EXPECT_EQ(err(sftp::mkdir(state, "no-such-connection", "/x").error()), "not connected");
}

TEST_F(SftpTest, RemovingATreeRemovesLinksNotWhatTheyPointTo) {
  const fs::path outside = sshd->home_dir() / "outside";
  fs::create_directories(outside / "inner");
  test::make_file(outside / "keep", "kept");
  const fs::path tree = sshd->home_dir() / "tree";
  fs::create_directories(tree / "sub" / "deeper");
  test::make_file(tree / "f1", "1");
  test::make_file(tree / ".profile", "");
  test::make_file(tree / "...", "");
  test::make_file(tree / "sub" / "f2", "2");
  test::make_file(tree / "sub" / "deeper" / "f3", "3");
  fs::create_directory_symlink(outside, tree / "sub" / "to-outside");
  fs::create_symlink(outside / "keep", tree / "to-file");
  test::give_to_test_user(tree);
  test::give_to_test_user(outside);

  // A trailing "/" stays on the last request and is not doubled below it.
  ASSERT_TRUE(sftp::remove(state, conn, tree.string() + "/", true));
  // symlink_status, so even a leftover link named tree would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  // Both links in the tree go as entries of their own; nothing is removed through them.
  EXPECT_EQ(test::file_bytes(outside / "keep"), "kept");
  EXPECT_TRUE(fs::is_directory(outside / "inner"));

  // The flag decides, not what the path is.
  EXPECT_FALSE(sftp::remove(state, conn, outside.string(), false));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_FALSE(sftp::remove(state, conn, (outside / "keep").string(), true));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  ASSERT_TRUE(sftp::remove(state, conn, (outside / "keep").string(), false));
  EXPECT_FALSE(fs::exists(outside / "keep"));
}

TEST_F(SftpTest, ARemovalStopsAtTheFirstFailureAndKeepsTheRest) {
  const fs::path tree = sshd->home_dir() / "guarded";
  fs::create_directories(tree / "locked");
  test::make_file(tree / "locked" / "f", "");
  test::give_to_test_user(tree);
  // The test user may not remove what is in a directory of root's.
  ASSERT_EQ(::lchown((tree / "locked").c_str(), 0, 0), 0);
  const auto removed = sftp::remove(state, conn, tree.string(), true);
  ASSERT_FALSE(removed);
  EXPECT_EQ(err(removed.error()), "Permission denied: Permission denied");
  EXPECT_TRUE(fs::exists(tree / "locked" / "f"));
}

TEST_F(SftpTest, OneSessionChannelPerConnectionEvenWhenCommandsRace) {
  const auto fresh = connect();
  // Four canonicalize calls race on a fresh connection; together they must open one SFTP
  // subsystem, and the two calls on conn reuse its own.
  std::vector<std::future<Result<std::string>>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return sftp::canonicalize(state, fresh, "."); }));
  }
  for (auto& answer : answers) EXPECT_TRUE(answer.get());
  EXPECT_TRUE(sftp::canonicalize(state, conn, "."));
  EXPECT_TRUE(sftp::canonicalize(state, conn, "."));
  // One per connection: the fresh one and the fixture's.
  const std::string started = "Starting session: subsystem 'sftp'";
  ASSERT_TRUE(sshd->await_log(started));
  // Gives sshd time to log any further session start after the first appears, so the count is
  // final.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string log = sshd->log_text();
  size_t count = 0;
  for (size_t at = log.find(started); at != std::string::npos; at = log.find(started, at + 1)) ++count;
  EXPECT_EQ(count, 2u);
  ssh::disconnect(state, fresh);
  // Disconnecting drops the connection's SFTP session with it.
  EXPECT_EQ(err(sftp::canonicalize(state, fresh, ".").error()), "not connected");
}

template <class T>
Status status_of(Result<T> result) {
  // Takes the Result by value so its error can be moved into the Status.
  return result ? Status() : Status(std::move(result).error());
}

TEST_F(SftpTest, APathLongerThanTheServerTakesFailsItsCommandAndTheSessionGoesOn) {
  // The server would give the session up on a request packet that long
  // (while our write of it is still under way): it is refused unsent.
  const std::string path = "/" + std::string(1 << 20, 'a');
  const std::string local = (home.root() / "downloaded").string();
  struct Case {
    const char* command;
    std::function<Status(const std::string& conn)> run;
    std::string context;
  };
  const std::vector<Case> cases = {
      {"list", [&](const std::string& id) { return status_of(sftp::list(state, id, path)); }, "read_dir {path}: "},
      {"canonicalize", [&](const std::string& id) { return status_of(sftp::canonicalize(state, id, path)); }, ""},
      {"rename", [&](const std::string& id) { return sftp::rename(state, id, path, remote("short")); }, ""},
      {"download", [&](const std::string& id) { return status_of(sftp::download(state, id, path, local)); }, ""},
  };
  for (const Case& command : cases) {
    SCOPED_TRACE(command.command);
    // Each case gets a connection of its own, so state left by one case cannot reach the next.
    const std::string id = connect();  // a session of its own
    const Status answered = command.run(id);
    ASSERT_FALSE(answered);
    std::string text = err(answered.error());
    // Only list puts the path in its message; replacing it keeps the text short and matches the
    // context column.
    if (const size_t at = text.find(path); at != std::string::npos) text.replace(at, path.size(), "{path}");
    EXPECT_TRUE(text.starts_with(command.context + "Limit exceeded: a request of ")) << text;
    EXPECT_TRUE(text.ends_with(" bytes (the server takes at most 262144)")) << text;

    // The SFTP session goes on, and so do the connection's other channels.
    auto listed = sftp::list(state, id, remote(""));
    EXPECT_TRUE(listed) << err(listed.error());
    auto shell = ssh::open_shell(state, id, 80, 24);
    ASSERT_TRUE(shell) << err(shell.error());
    // The empty quotes vanish in the shell, so "still-here" can only come from the command's
    // output, not from the echo of what was typed.
    ASSERT_TRUE(ssh::write_chan(state, *shell, "echo st''ill-here\n"));
    EXPECT_TRUE(events.await_output(*shell, "still-here"));
    ssh::disconnect(state, id);
  }
  // No case's download left a local file behind.
  EXPECT_FALSE(std::filesystem::exists(local));
}

}  // namespace
}  // namespace vlm
