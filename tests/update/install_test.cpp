// Installing over an executable of the test's own (not the test program):
// what lands where, and a waiter that is let go again on failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/update_server.hpp"
#include "update/install.hpp"
#include "waiters.hpp"

namespace vlm::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateInstall : public ::testing::Test {
 protected:
  UpdateInstall() : key(dir.path()) {
    fs::create_directories(dir.path() / "app");
    test::write_text(exe, "the old program");
    fs::permissions(exe, static_cast<fs::perms>(06750));
    settings.base_url = server.url("");
    settings.public_key = key.public_key();
    settings.ca_file = server.cert().string();
  }

  // A release of `body` served at /dist/release and signed as `version`.
  Manifest release(const std::string& body, const std::string& version = "0.2.4") {
    server.put("/dist/release", body);
    test::write_text(dir.path() / "release", body);
    return Manifest{version, server.url("/dist/release"), key.sign(version, dir.path() / "release")};
  }

  test::ScopedEnv no_proxy{"NO_PROXY", "*"};
  test::TempDir dir;
  test::UpdateServer server;
  test::ReleaseKey key;
  Settings settings;
  const fs::path exe = dir.path() / "app" / "client.bin";
};

TEST_F(UpdateInstall, ExactlyTheSmallestSignedDownloadIsPutInPlace) {
  // A program that leaves a mark when it is started.
  const fs::path started = dir.path() / "started";
  std::string body = "#!/bin/sh\ntouch '" + started.string() + "'\n#";
  body.resize(kMinimumDownload, '.');
  auto waiter = install(settings, release(body), exe);
  ASSERT_TRUE(waiter) << err(waiter.error());

  EXPECT_EQ(test::read_text(exe), body);
  EXPECT_EQ(test::file_mode(exe), 0750) << "the old mode, without set-id bits";
  EXPECT_EQ(test::read_text(dir.path() / "app" / "client.old.exe"), "the old program");
  EXPECT_EQ(test::file_mode(dir.path() / "app" / "client.old.exe"), 0750);
  EXPECT_FALSE(fs::exists(dir.path() / "app" / "client.new.exe"));
  EXPECT_EQ(test::restart_waiters_of(::getpid()), std::vector<pid_t>{waiter->pid()});

  // Let go without our end: it gives up and starts nothing.
  waiter->cancel();
  EXPECT_EQ(test::restart_waiters_of(::getpid()), std::vector<pid_t>());
  EXPECT_FALSE(fs::exists(started));
}

TEST_F(UpdateInstall, AFailureAfterTheWaiterStartedLetsItGo) {
  std::string body(kMinimumDownload, 'x');
  const Manifest manifest = release(body);
  fs::create_directories(dir.path() / "app" / "client.old.exe");  // the backup cannot be written
  auto waiter = install(settings, manifest, exe);
  ASSERT_FALSE(waiter);
  EXPECT_EQ(err(waiter.error()), (dir.path() / "app" / "client.old.exe").string() + " is not a regular file");
  EXPECT_EQ(test::read_text(exe), "the old program");
  EXPECT_EQ(test::restart_waiters_of(::getpid()), std::vector<pid_t>());
  // Written before the waiter, the new file stays.
  EXPECT_EQ(test::read_text(dir.path() / "app" / "client.new.exe"), body);
}

// Whatever stands at the new or the backup file's place, nothing is written
// through it: a link is replaced and what it leads to stays as it was; an
// entry that is not a regular file is refused, and the old program stays. (A
// link there made the program's path a link, to itself in one case, and the
// old build was lost.)
TEST_F(UpdateInstall, NothingIsWrittenThroughWhatStandsInTheNewOrBackupPlace) {
  std::string body(kMinimumDownload, 'n');
  const Manifest manifest = release(body);
  const fs::path elsewhere = dir.path() / "elsewhere";
  const bool with_device = test::make_device_node(dir.path() / "device-probe");  // needs CAP_MKNOD
  fs::remove(dir.path() / "device-probe");
  const struct {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool refused;
  } kinds[] = {
      {"a link to the program", [](const fs::path& at) { fs::create_symlink("client.bin", at); }, false},
      {"a link to another file", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }, false},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(dir.path() / "absent", at); }, false},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true},
      {"a directory", [](const fs::path& at) { fs::create_directory(at); }, true},
      {"a device node", [](const fs::path& at) { ASSERT_TRUE(test::make_device_node(at)); }, true},
  };
  for (const char* place : {"client.new.exe", "client.old.exe"}) {
    for (const auto& kind : kinds) {
      if (kind.name == "a device node" && !with_device) continue;
      SCOPED_TRACE(kind.name + " as " + place);
      const fs::path at = dir.path() / "app" / place;
      test::write_text(exe, "the old program");
      test::write_text(elsewhere, "kept");
      kind.make(at);
      const fs::file_type type = fs::symlink_status(at).type();

      auto waiter = install(settings, manifest, exe);
      EXPECT_EQ(fs::symlink_status(exe).type(), fs::file_type::regular);
      EXPECT_EQ(test::read_text(elsewhere), "kept");
      EXPECT_FALSE(fs::exists(dir.path() / "absent"));
      if (kind.refused) {
        ASSERT_FALSE(waiter);
        EXPECT_EQ(err(waiter.error()), at.string() + " is not a regular file");
        EXPECT_EQ(test::read_text(exe), "the old program");
        EXPECT_EQ(fs::symlink_status(at).type(), type);
      } else {
        ASSERT_TRUE(waiter) << err(waiter.error());
        waiter->cancel();
        EXPECT_TRUE(test::read_text(exe) == body) << "the program is the new build";
        EXPECT_EQ(fs::symlink_status(dir.path() / "app" / "client.old.exe").type(), fs::file_type::regular);
        EXPECT_EQ(test::read_text(dir.path() / "app" / "client.old.exe"), "the old program");
      }
      EXPECT_EQ(test::restart_waiters_of(::getpid()), std::vector<pid_t>());
      for (const char* entry : {"client.new.exe", "client.old.exe"}) fs::remove_all(dir.path() / "app" / entry);
    }
  }
}

// An answer without end is cut at the download's cap, and nothing is written.
TEST_F(UpdateInstall, ADownloadPastTheCapIsRefused) {
  Manifest manifest = release(std::string(kMinimumDownload, 'x'));
  for (const char* path : {"/endless/dist/release", "/huge-length/dist/release"}) {
    SCOPED_TRACE(path);
    manifest.url = server.url(path);
    auto waiter = install(settings, manifest, exe);
    ASSERT_FALSE(waiter);
    EXPECT_EQ(err(waiter.error()), "the server's answer is larger than " + std::to_string(kMaxDownloadMib) + " MiB");
    EXPECT_EQ(test::read_text(exe), "the old program");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "app"), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace vlm::update
