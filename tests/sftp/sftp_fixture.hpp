// SFTP tests in process: a connection to the test sshd (or to the scripted
// server) in an SshState of the test's own, and files made in the test
// user's home, which the SFTP server sees under the same paths.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ssh/connection.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_home.hpp"

namespace vlm::test {

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A further connection to the test sshd.
  std::string connect();
  // `relative` under the test user's home, as a remote path.
  std::string remote(const std::string& relative) const { return (sshd->home_dir() / relative).string(); }

  TempHome home;
  std::unique_ptr<Sshd> sshd = Sshd::start();
  RecordingEmitter events;
  ssh::SshState state;
  MemoryKnownHosts known;
  std::string conn;
};

// A connection to a scripted server (password authentication).
std::string connect_scripted(ssh::SshState& state, RecordingEmitter& events, MemoryKnownHosts& known,
                             const ScriptedServer& server);

// The test user of the test sshd owns `path` and everything under it.
void give_to_test_user(const std::filesystem::path& path);
// Deterministic bytes that do not compress.
std::string pseudo_random_bytes(size_t count, uint32_t seed);
std::string file_bytes(const std::filesystem::path& path);
void make_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vlm::test
