// The SFTP commands through the real host process (vlm-headless).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "sftp/sftp_fixture.hpp"
#include "support/headless_client.hpp"

namespace vlm {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The test sshd trusted and connected through the driver: its connId, or
// empty (the failure noted).
std::string connect(test::HeadlessClient& host, const test::Sshd& sshd) {
  const json known = {{"host", sshd.host()}, {"port", sshd.port()}, {"keyType", "ssh-ed25519"},
                      {"key", sshd.host_key()}, {"fingerprint", sshd.host_key_fingerprint()}};
  EXPECT_TRUE(host.call("knownhost_add", {{"item", known}}).ok);
  const json record = {{"id", "h1"}, {"label", "t"}, {"hostname", sshd.host()}, {"port", sshd.port()},
                       {"username", sshd.user()}, {"password", sshd.password()}};
  const auto connected = host.call("ssh_connect", {{"host", record}});
  EXPECT_TRUE(connected.ok) << connected.error;
  return connected.ok ? connected.value.get<std::string>() : "";
}

TEST(SftpCommands, AnswerRecordsCountsAndTexts) {
  test::TempHome home;
  VLM_START_SSHD(sshd);
  test::HeadlessClient host;
  const std::string conn = connect(host, *sshd);
  ASSERT_FALSE(conn.empty());

  const fs::path dir = sshd->home_dir() / "cmd";
  fs::create_directories(dir / "sub");
  test::make_file(dir / "name\xFF", "12345");
  test::give_to_test_user(dir);

  // The raw answer line: keys in the record's order, the name shown with
  // U+FFFD, absent values null.
  const auto id = host.send("sftp_list", {{"connId", conn}, {"path", dir.string()}});
  std::string line;
  while (line.find("\"id\":" + std::to_string(id) + ",") == std::string::npos) {
    line = host.read_line(std::chrono::seconds(20)).value_or("");
    ASSERT_FALSE(line.empty());
  }
  EXPECT_NE(line.find(R"({"name":"sub","path":")" + dir.string() + R"(/sub","isDir":true,"isSymlink":false,"size":)"),
            std::string::npos)
      << line;
  // The path keeps the name's bytes (0xFF escaped after a NUL).
  EXPECT_NE(line.find("{\"name\":\"name\uFFFD\",\"path\":\"" + dir.string() + "/name\\u0000ff\""), std::string::npos)
      << line;
  const json listed = json::parse(line)["value"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["name"], "name\uFFFD");
  EXPECT_EQ(listed[1]["size"], 5);
  EXPECT_EQ(listed[1]["owner"], "4242");

  const auto raw = host.call("sftp_download", {{"connId", conn}, {"remote", listed[1]["path"]},
                                               {"local", (home.root() / "raw").string()}});
  ASSERT_TRUE(raw.ok) << raw.error;
  EXPECT_EQ(test::file_bytes(home.root() / "raw"), "12345");

  const fs::path local = home.root() / "copy";
  test::make_file(dir / "plain", "12345");
  const auto copied = host.call("sftp_download", {{"connId", conn}, {"remote", (dir / "plain").string()},
                                                  {"local", local.string()}});
  ASSERT_TRUE(copied.ok) << copied.error;
  EXPECT_EQ(copied.value, 5);
  const auto uploaded = host.call("sftp_upload", {{"connId", conn}, {"local", local.string()},
                                                  {"remote", (dir / "up").string()}});
  ASSERT_TRUE(uploaded.ok) << uploaded.error;
  EXPECT_EQ(uploaded.value, 5);
  EXPECT_EQ(host.call("sftp_canonicalize", {{"connId", conn}, {"path", (dir / "sub" / "..").string()}}).value,
            dir.string());
  EXPECT_TRUE(host.call("sftp_mkdir", {{"connId", conn}, {"path", (dir / "new").string()}}).ok);
  EXPECT_TRUE(host.call("sftp_rename", {{"connId", conn}, {"from", (dir / "new").string()},
                                        {"to", (dir / "newer").string()}}).ok);
  EXPECT_TRUE(fs::is_directory(dir / "newer"));
  EXPECT_TRUE(host.call("sftp_remove", {{"connId", conn}, {"path", dir.string()}, {"isDir", true}}).ok);
  EXPECT_FALSE(fs::exists(dir));

  EXPECT_EQ(host.call("sftp_list", {{"connId", "nope"}, {"path", "/"}}).error, "not connected");
  EXPECT_EQ(host.call("sftp_remove", {{"connId", conn}, {"path", "/x"}}).error,
            "invalid args `isDir` for command `sftp_remove`: command sftp_remove missing required key isDir");
  EXPECT_TRUE(host.call("ssh_disconnect", {{"connId", conn}}).ok);
  EXPECT_EQ(host.call("sftp_canonicalize", {{"connId", conn}, {"path", "."}}).error, "not connected");
}

// A local end that is not a regular file is refused at once: a FIFO would
// block the command (and the driver's end) for good, a device would swallow
// or endlessly feed the copy. Links are followed.
TEST(SftpCommands, LocalFilesOtherThanRegularOnesAreRefusedAtOnce) {
  test::TempHome home;
  VLM_START_SSHD(sshd);
  test::HeadlessClient host;
  const std::string conn = connect(host, *sshd);
  ASSERT_FALSE(conn.empty());
  const fs::path remote_dir = sshd->home_dir() / "local-ends";
  fs::create_directories(remote_dir);
  test::make_file(remote_dir / "source", "12345");
  test::give_to_test_user(remote_dir);

  const fs::path local = home.root() / "local";
  fs::create_directories(local / "dir");
  ASSERT_EQ(::mkfifo((local / "fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", local / "link-to-fifo");
  // A null device of our own (root makes it; elsewhere that case is left out).
  const bool device = ::mknod((local / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  test::make_file(local / "regular", "67890");
  fs::create_symlink("regular", local / "link-to-regular");

  std::vector<std::string> refused = {"fifo", "link-to-fifo", "dir"};
  if (device) refused.push_back("null");
  constexpr auto kPrompt = std::chrono::seconds(10);
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    const std::string path = (local / name).string();
    const auto down = host.call("sftp_download", {{"connId", conn}, {"remote", (remote_dir / "source").string()},
                                                   {"local", path}}, kPrompt);
    EXPECT_EQ(down.error, path + ": not a regular file");
    const auto up = host.call("sftp_upload", {{"connId", conn}, {"local", path},
                                               {"remote", (remote_dir / ("up-" + name)).string()}}, kPrompt);
    EXPECT_EQ(up.error, path + ": not a regular file");
    EXPECT_FALSE(fs::exists(remote_dir / ("up-" + name)));
  }
  EXPECT_TRUE(fs::is_fifo(local / "fifo"));
  // Through a link to a regular file: that file.
  const auto down = host.call("sftp_download", {{"connId", conn}, {"remote", (remote_dir / "source").string()},
                                                 {"local", (local / "link-to-regular").string()}});
  ASSERT_TRUE(down.ok) << down.error;
  EXPECT_EQ(test::file_bytes(local / "regular"), "12345");
  EXPECT_TRUE(fs::is_symlink(local / "link-to-regular"));
  // The driver ends at the end of its input (the destructor checks).
}

}  // namespace
}  // namespace vlm
