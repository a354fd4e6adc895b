#include "common/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(FileIo, FailuresRenderTheSystemError) {
  test::TempDir dir;
  auto missing_dir = write_file_atomic(dir.path() / "absent" / "file", "x", 0600);
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(err(missing_dir.error()), "No such file or directory (os error 2)");

  auto missing = read_file(dir.path() / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(FileIo, CreateDirsMakesAncestorsWithModeAndRefusesAFile) {
  test::TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(deep, 0700).ok());
  EXPECT_EQ(test::file_mode(deep), 0700);
  EXPECT_EQ(test::file_mode(dir.path() / "a"), 0700);

  fs::create_directory(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms::all);
  ASSERT_TRUE(create_dirs(dir.path() / "open", 0700).ok());
  EXPECT_EQ(test::file_mode(dir.path() / "open"), 0777);
  ASSERT_TRUE(create_dirs(dir.path() / "open", 0700, /*tighten=*/true).ok());
  EXPECT_EQ(test::file_mode(dir.path() / "open"), 0700);

  test::write_text(dir.path() / "plain", "x");
  auto refused = create_dirs(dir.path() / "plain", 0700);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(err(refused.error()), "File exists (os error 17)");
}

}  // namespace
}  // namespace vlm
