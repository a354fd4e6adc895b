// Downloads and uploads against the real sshd, compared by SHA-256.
#include <gtest/gtest.h>

#include <functional>

#include "sftp/sftp_fixture.hpp"
#include "sftp/transfer.hpp"
#include "vault/fingerprint.hpp"

namespace vlm {
namespace {
namespace fs = std::filesystem;
using test::SftpTest;

TEST_F(SftpTest, UploadsAndDownloadsKeepEveryByte) {
  // Empty, one byte, one past a 32 KiB request, and several MiB (many
  // requests in flight, WRITEs at the server's limit).
  for (const size_t size : {size_t{0}, size_t{1}, size_t{32 * 1024 + 1}, size_t{5 * 1024 * 1024 + 123}}) {
    SCOPED_TRACE(size);
    // Seeding with the size gives each case its own bytes; size 0 makes an empty file.
    const std::string bytes = test::pseudo_random_bytes(size, static_cast<uint32_t>(size));
    const fs::path local = home.root() / ("source-" + std::to_string(size));
    test::make_file(local, bytes);
    // The remote path lies under the test user's home, which the test reads directly with
    // file_bytes because the sshd serves the same filesystem.
    const std::string remote = this->remote("up-" + std::to_string(size));

    auto uploaded = sftp::upload(state, conn, local.string(), remote);
    ASSERT_TRUE(uploaded) << err(uploaded.error());
    EXPECT_EQ(*uploaded, size);
    // Comparing digests rather than the strings keeps several MiB of bytes out of a failure
    // message.
    EXPECT_EQ(vault::sha256_hex(test::file_bytes(remote)), vault::sha256_hex(bytes));

    const fs::path back = home.root() / ("back-" + std::to_string(size));
    auto downloaded = sftp::download(state, conn, remote, back.string());
    ASSERT_TRUE(downloaded) << err(downloaded.error());
    EXPECT_EQ(*downloaded, size);
    EXPECT_EQ(vault::sha256_hex(test::file_bytes(back)), vault::sha256_hex(bytes));
  }
}

TEST_F(SftpTest, TransfersReplaceWhatTheDestinationHeld) {
  const fs::path local = home.root() / "longer";
  test::make_file(local, std::string(100'000, 'x'));
  const std::string remote = this->remote("short");
  test::make_file(remote, "short");
  // The file is made by the test process and then handed to the test user, whom the sshd serves,
  // so that session can read and overwrite it.
  test::give_to_test_user(remote);

  // Download onto a longer local file: it is emptied first.
  auto downloaded = sftp::download(state, conn, remote, local.string());
  ASSERT_TRUE(downloaded) << err(downloaded.error());
  // 5 is the length of "short"; none of the 100,000 'x' bytes may be left after it.
  EXPECT_EQ(*downloaded, 5u);
  EXPECT_EQ(test::file_bytes(local), "short");

  // Upload onto a longer remote file: it is emptied and rewritten.
  test::make_file(remote, std::string(100'000, 'y'));
  test::make_file(local, "new");
  auto uploaded = sftp::upload(state, conn, local.string(), remote);
  ASSERT_TRUE(uploaded) << err(uploaded.error());
  EXPECT_EQ(*uploaded, 3u);
  EXPECT_EQ(test::file_bytes(remote), "new");
}

TEST_F(SftpTest, AFailedOpenLeavesTheDestinationAlone) {
  // Remote source missing: no local file appears.
  const fs::path local = home.root() / "never";
  auto missing = sftp::download(state, conn, remote("missing"), local.string());
  ASSERT_FALSE(missing);
  // The status name comes first, then the server's own message, which here is the same words.
  EXPECT_EQ(err(missing.error()), "No such file: No such file");
  EXPECT_FALSE(fs::exists(local));

  // Local directory missing: the local system's text; nothing is made.
  test::make_file(remote("there"), "data");
  const fs::path nowhere = home.root() / "no-dir" / "file";
  auto no_dir = sftp::download(state, conn, remote("there"), nowhere.string());
  ASSERT_FALSE(no_dir);
  // os error 2 is ENOENT, the missing parent directory as the local system reports it.
  EXPECT_EQ(err(no_dir.error()), "No such file or directory (os error 2)");
  // Checking the parent shows the download did not create the missing directory.
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));

  // Local source missing: no remote file appears.
  auto no_source = sftp::upload(state, conn, (home.root() / "absent").string(), remote("never"));
  ASSERT_FALSE(no_source);
  EXPECT_EQ(err(no_source.error()), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(remote("never")));

  // A remote directory that does not exist.
  const fs::path source = home.root() / "source";
  test::make_file(source, "abc");
  auto bad_target = sftp::upload(state, conn, source.string(), remote("no-dir/file"));
  ASSERT_FALSE(bad_target);
  EXPECT_EQ(err(bad_target.error()), "No such file: No such file");

  // An id that no connect returned is refused with "not connected" in both directions.
  EXPECT_EQ(err(sftp::download(state, "no-such-connection", "/x", local.string()).error()), "not connected");
  EXPECT_EQ(err(sftp::upload(state, "no-such-connection", source.string(), "/x").error()), "not connected");
}

// A NUL ends a path early for the system: "victim\0.downloaded" named
// "victim", which the download overwrote, and "secret\0.txt" the "secret"
// that was uploaded. Refused before either side is opened.
TEST_F(SftpTest, ALocalPathWithANulIsRefusedAndNothingIsTouched) {
  using namespace std::string_literals;
  const fs::path victim = home.root() / "victim";
  test::make_file(victim, "precious");
  const fs::path secret = home.root() / "secret";
  test::make_file(secret, "private");
  const std::string remote_file = remote("kept");
  test::make_file(remote_file, "remote bytes");
  test::give_to_test_user(remote_file);

  // Each path keeps its NUL inside the std::string through the s literal; a plain C string would
  // end at it.
  const struct {
    std::string name;
    std::function<Result<uint64_t>()> transfer;
  } cases[] = {
      {"download", [&] { return sftp::download(state, conn, remote_file, victim.string() + "\0.downloaded"s); }},
      {"upload", [&] { return sftp::upload(state, conn, secret.string() + "\0.txt"s, remote_file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = c.transfer();
    ASSERT_FALSE(refused);
    EXPECT_EQ(err(refused.error()), "`local` contains a NUL character");
    // Both files are checked after each case, so either direction writing through the shortened
    // name would show.
    EXPECT_EQ(test::file_bytes(victim), "precious");
    EXPECT_EQ(test::file_bytes(remote_file), "remote bytes");
  }
}

TEST_F(SftpTest, ConcurrentTransfersShareTheSession) {
  std::vector<std::string> contents;
  std::vector<std::future<Result<uint64_t>>> running;
  for (uint32_t i = 0; i < 4; ++i) {
    // Sizes differ by one byte and seeds by index, so a download that wrote another file's bytes
    // or length fails the comparison.
    contents.push_back(test::pseudo_random_bytes(1024 * 1024 + i, i));
    test::make_file(remote("many-" + std::to_string(i)), contents.back());
  }
  for (uint32_t i = 0; i < 4; ++i) {
    // Each download runs on its own thread over the one fixture connection `conn`.
    running.push_back(std::async(std::launch::async, [this, i] {
      return sftp::download(state, conn, remote("many-" + std::to_string(i)),
                            (home.root() / ("many-" + std::to_string(i))).string());
    }));
  }
  for (uint32_t i = 0; i < 4; ++i) {
    // get() waits for each download in turn, in the order they were started.
    auto copied = running[i].get();
    ASSERT_TRUE(copied) << err(copied.error());
    EXPECT_EQ(*copied, contents[i].size());
    EXPECT_TRUE(test::file_bytes(home.root() / ("many-" + std::to_string(i))) == contents[i]);
  }
}

TEST_F(SftpTest, ADisconnectEndsARunningTransfer) {
  const std::string big = remote("big");
  test::make_file(big, test::pseudo_random_bytes(32 * 1024 * 1024, 3));
  const fs::path local = home.root() / "big";
  auto running = std::async(std::launch::async, [&] { return sftp::download(state, conn, big, local.string()); });
  // Once bytes arrive, the server stops answering: the transfer waits.
  for (int i = 0; i < 1000 && (!fs::exists(local) || fs::file_size(local) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sshd->freeze_sessions(true);
  // With sessions frozen, the download must still be waiting after 200 ms; ready here would mean
  // it ended before the disconnect.
  ASSERT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ssh::disconnect(state, conn);
  // Clearing the id keeps TearDown from disconnecting it a second time.
  conn.clear();
  // The disconnect alone must wake the waiting download, within 10 s.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto outcome = running.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(err(outcome.error()), "I/O: connection closed");
  // Sessions are unfrozen before the fixture tears the sshd down.
  sshd->freeze_sessions(false);
}

}  // namespace
}  // namespace vlm
