/*
 * Connects tests to either the test sshd or a scripted server, and supplies the file helpers the
 * SFTP tests share. SetUp skips the test when no sshd could be started; otherwise it trusts that
 * sshd's host key and opens the fixture's connection, which TearDown closes only if one was made.
 * Both connect paths report a failed connect as a test failure and return an empty id, so TearDown
 * then leaves it alone.
 */
#include "sftp/sftp_fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <random>

namespace vlm::test {

void SftpTest::SetUp() {
  if (!sshd) GTEST_SKIP() << "no test sshd: " << Sshd::unavailable_reason();
  known.hosts.push_back(sshd_known_host(*sshd));
  conn = connect();
}

void SftpTest::TearDown() {
  if (!conn.empty()) ssh::disconnect(state, conn);
}

std::string SftpTest::connect() {
  auto id = ssh::connect(ssh::ConnectContext{events, state, known.store()}, sshd_host(*sshd), {});
  EXPECT_TRUE(id) << err(id.error());
  return id ? *id : "";
}

std::string connect_scripted(ssh::SshState& state, RecordingEmitter& events, MemoryKnownHosts& known,
                             const ScriptedServer& server) {
  // The list is replaced, not appended to, so this scripted server's key is the only one trusted
  // for the connection.
  known.hosts = {vault::KnownHost{server.host(), server.port(), "ssh-ed25519", server.host_key(),
                                  server.host_key_fingerprint()}};
  vault::Host host;
  host.id = "scripted";
  host.hostname = server.host();
  host.port = server.port();
  host.username = "someone";
  host.password = "scripted-password";
  host.keepalive = false;
  auto id = ssh::connect(ssh::ConnectContext{events, state, known.store()}, host, {});
  EXPECT_TRUE(id) << err(id.error());
  return id ? *id : "";
}

void give_to_test_user(const std::filesystem::path& path) {
  constexpr uid_t kTestUser = 4242;
  // Owner and group both become 4242; lchown changes a symlink itself, not its target, and
  // symlink_status keeps a symlink to a directory from being walked.
  ASSERT_EQ(::lchown(path.c_str(), kTestUser, kTestUser), 0) << path;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kTestUser, kTestUser), 0) << entry.path();
    }
  }
}

std::string pseudo_random_bytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  // Each byte is the low eight bits of one generator output, so the same count and seed always
  // give the same bytes.
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string, not an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void make_file(const std::filesystem::path& path, const std::string& bytes) {
  // trunc makes a short write replace a longer existing file entirely.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vlm::test
