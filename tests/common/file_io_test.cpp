#include "common/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "support/temp_home.hpp"

namespace vlm {
namespace {
namespace fs = std::filesystem;

TEST(FileIo, AtomicWriteReplacesWholeFileWithModeAndLeavesNoTemp) {
  test::TempDir dir;
  const fs::path file = dir.path() / "vault.json";
  const mode_t old_umask = ::umask(0);
  ASSERT_TRUE(write_file_atomic(file, "first version, longer", 0644).ok());
  ::umask(old_umask);
  ASSERT_TRUE(write_file_atomic(file, "second", 0600).ok());
  EXPECT_EQ(test::read_text(file), "second");
  EXPECT_EQ(test::file_mode(file), 0600);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A killed writer leaves its temporary file behind; the next write to the
// same file removes it, but not a temporary file another writer is still
// filling (locked, or too fresh to be locked yet), nor anything else.
TEST(FileIo, AtomicWriteRemovesTempsOfAbandonedWritesOnly) {
  test::TempDir dir;
  const fs::path file = dir.path() / "vault.json";
  const auto make = [&](const std::string& name, bool old) {
    test::write_text(dir.path() / name, "partial");
    if (old) {
      const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
      ::utimensat(AT_FDCWD, (dir.path() / name).c_str(), times, 0);
    }
  };
  const std::string uuid = "3f2b8c1e-9a4d-4f6b-8e2a-1c0d5e7f9a3b";
  const std::string abandoned = ".vault.json." + uuid + ".tmp";
  const std::string fresh = ".vault.json.4f2b8c1e-9a4d-4f6b-8e2a-1c0d5e7f9a3b.tmp";
  const std::string in_progress = ".vault.json.5f2b8c1e-9a4d-4f6b-8e2a-1c0d5e7f9a3b.tmp";
  const std::string other_file = ".known_hosts.json." + uuid + ".tmp";
  const std::string not_ours = ".vault.json.backup.tmp";
  make(abandoned, true);
  make(fresh, false);
  make(in_progress, true);
  make(other_file, true);
  make(not_ours, true);
  const int writer = ::open((dir.path() / in_progress).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  ASSERT_TRUE(write_file_atomic(file, "saved", 0600).ok());
  ::close(writer);
  EXPECT_EQ(test::read_text(file), "saved");
  EXPECT_FALSE(fs::exists(dir.path() / abandoned));
  for (const auto& kept : {fresh, in_progress, other_file, not_ours}) EXPECT_TRUE(fs::exists(dir.path() / kept)) << kept;
}

TEST(FileIo, FailuresRenderTheSystemError) {
  test::TempDir dir;
  auto missing_dir = write_file_atomic(dir.path() / "absent" / "file", "x", 0600);
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(err(missing_dir.error()), "No such file or directory (os error 2)");

  auto missing = read_file(dir.path() / "nothing", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

// Only regular files are read, at once and up to the cap: a FIFO without a
// writer would block the reader for ever, /dev/zero would fill memory.
TEST(FileIo, ReadsRegularFilesUpToTheCapOnly) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero-link");
  fs::create_directory(dir.path() / "dir");
  test::write_text(dir.path() / "exact", "");
  fs::resize_file(dir.path() / "exact", uintmax_t{1} << 20);
  test::write_text(dir.path() / "over", "");
  fs::resize_file(dir.path() / "over", (uintmax_t{1} << 20) + 1);
  test::write_text(dir.path() / "small", "text");
  fs::create_symlink("small", dir.path() / "small-link");
  const struct {
    std::string name;
    std::string result;  // the content's size, or the error
  } cases[] = {
      {"fifo", "not a regular file"},
      {"zero-link", "not a regular file"},
      {"dir", "not a regular file"},
      {"over", "larger than 1 MiB"},
      {"exact", "1048576"},
      {"small-link", "4"},
  };
  for (const auto& c : cases) {
    const Result<std::string> read = read_file(dir.path() / c.name, 1);
    EXPECT_EQ(read ? std::to_string(read->size()) : err(read.error()), c.result) << c.name;
  }
  EXPECT_EQ(err(read_file("/dev/null", 1).error()), "not a regular file");
}

// A link in the file's place is written through: the file it leads to gets
// the new content and the link stays (a file kept in a synchronised folder).
TEST(FileIo, AtomicWriteGoesThroughLinks) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "synced");
  test::write_text(dir.path() / "synced" / "vault.json", "old");
  fs::create_symlink("synced/vault.json", dir.path() / "middle");  // relative to the link's directory
  fs::create_symlink(dir.path() / "middle", dir.path() / "vault.json");
  ASSERT_TRUE(write_file_atomic(dir.path() / "vault.json", "new", 0600).ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "vault.json"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "middle"));
  EXPECT_EQ(test::read_text(dir.path() / "synced" / "vault.json"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "synced"), fs::directory_iterator()), 1);

  // A link to a file not yet there makes that file; a loop is refused.
  fs::create_symlink("synced/later.json", dir.path() / "dangling");
  ASSERT_TRUE(write_file_atomic(dir.path() / "dangling", "made", 0600).ok());
  EXPECT_EQ(test::read_text(dir.path() / "synced" / "later.json"), "made");
  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  const Status looped = write_file_atomic(dir.path() / "loop-a", "x", 0600);
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().os_code(), ELOOP);
}

// Only a regular file is ever replaced: a FIFO, a socket, a device node or a
// directory in the file's place, or where its link leads, is refused with the
// file's name and stays as it was. A write that replaces links replaces the
// link itself and touches nothing it leads to.
TEST(FileIo, AtomicWriteReplacesRegularFilesOnly) {
  test::TempDir dir;
  const fs::path nodes = dir.path() / "nodes";
  fs::create_directory(nodes);
  ASSERT_EQ(::mkfifo((nodes / "fifo").c_str(), 0600), 0);
  test::make_socket(nodes / "socket");
  fs::create_directory(nodes / "dir");
  std::vector<std::string> kinds = {"fifo", "socket", "dir"};
  if (test::make_device_node(nodes / "device")) kinds.push_back("device");  // needs CAP_MKNOD
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    const fs::path node = nodes / kind;
    const fs::file_type type = fs::symlink_status(node).type();
    const fs::path link = dir.path() / ("to-" + kind);
    fs::create_symlink(node, link);

    for (const AtLink at_link : {AtLink::Follow, AtLink::Replace}) {
      const Status direct = write_file_atomic(node, "x", 0600, at_link);
      ASSERT_FALSE(direct.ok());
      EXPECT_EQ(err(direct.error()), node.string() + " is not a regular file");
    }
    const Status through = write_file_atomic(link, "x", 0600);
    ASSERT_FALSE(through.ok());
    EXPECT_EQ(err(through.error()), link.string() + " leads to " + node.string() + ", which is not a regular file");
    EXPECT_EQ(fs::symlink_status(node).type(), type);

    ASSERT_TRUE(write_file_atomic(link, "replaced", 0600, AtLink::Replace).ok());
    EXPECT_EQ(fs::symlink_status(link).type(), fs::file_type::regular);
    EXPECT_EQ(test::read_text(link), "replaced");
    EXPECT_EQ(fs::symlink_status(node).type(), type);
  }
  // No temporary file stays beside the refused ones.
  EXPECT_EQ(std::distance(fs::directory_iterator(nodes), fs::directory_iterator()), std::ssize(kinds));
}

TEST(FileIo, CreateDirsMakesAncestorsWithModeAndRefusesAFile) {
  test::TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(deep, 0700).ok());
  EXPECT_EQ(test::file_mode(deep), 0700);
  EXPECT_EQ(test::file_mode(dir.path() / "a"), 0700);

  // What is there keeps its mode, also where a link leads; only what is
  // made gets `mode`.
  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  fs::create_directory_symlink(open, dir.path() / "link");
  ASSERT_TRUE(create_dirs(open, 0700).ok());
  ASSERT_TRUE(create_dirs(dir.path() / "link", 0700).ok());
  ASSERT_TRUE(create_dirs(dir.path() / "link" / "made", 0700).ok());
  EXPECT_EQ(test::file_mode(open), 01777);
  EXPECT_EQ(test::file_mode(open / "made"), 0700);
  // The umask does not narrow what is made.
  const mode_t umask_before = ::umask(0077);
  ASSERT_TRUE(create_dirs(dir.path() / "wide", 0755).ok());
  ::umask(umask_before);
  EXPECT_EQ(test::file_mode(dir.path() / "wide"), 0755);

  test::write_text(dir.path() / "plain", "x");
  auto refused = create_dirs(dir.path() / "plain", 0700);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(err(refused.error()), "File exists (os error 17)");
}

// Some sandboxes mount no /proc, through which glibc's
// fchmodat(AT_SYMLINK_NOFOLLOW) works: a directory made there still gets
// its mode, whatever the umask (the call used to fail after the first
// mkdir, leaving that directory with the umask's mode for later calls).
TEST(FileIo, CreateDirsSetsTheModeWithoutProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  test::TempDir dir;
  const fs::path deep = dir.path() / "a" / "b";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A mount namespace of its own, without /proc.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0) {
      ::_exit(2);
    }
    if (::access("/proc/self", F_OK) == 0) ::_exit(3);
    ::umask(077);
    ::_exit(create_dirs(deep, 0755).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::file_mode(dir.path() / "a"), 0755);
  EXPECT_EQ(test::file_mode(deep), 0755);
}

}  // namespace
}  // namespace vlm
