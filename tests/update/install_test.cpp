// Installing over an executable of the test's own (not the test program):
// what lands where, and a waiter that is let go again on failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
  EXPECT_EQ(err(waiter.error()), "Is a directory (os error 21)");
  EXPECT_EQ(test::read_text(exe), "the old program");
  EXPECT_EQ(test::restart_waiters_of(::getpid()), std::vector<pid_t>());
  // Written before the waiter, the new file stays.
  EXPECT_EQ(test::read_text(dir.path() / "app" / "client.new.exe"), body);
}

}  // namespace
}  // namespace vlm::update
