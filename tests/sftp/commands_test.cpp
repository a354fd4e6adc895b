// The SFTP commands through the real host process (vlm-headless).
#include <gtest/gtest.h>

#include "sftp/sftp_fixture.hpp"
#include "support/headless_client.hpp"

namespace vlm {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

TEST(SftpCommands, AnswerRecordsCountsAndTexts) {
  test::TempHome home;
  VLM_START_SSHD(sshd);
  test::HeadlessClient host;
  const json known = {{"host", sshd->host()}, {"port", sshd->port()}, {"keyType", "ssh-ed25519"},
                      {"key", sshd->host_key()}, {"fingerprint", sshd->host_key_fingerprint()}};
  ASSERT_TRUE(host.call("knownhost_add", {{"item", known}}).ok);
  const json record = {{"id", "h1"}, {"label", "t"}, {"hostname", sshd->host()}, {"port", sshd->port()},
                       {"username", sshd->user()}, {"password", sshd->password()}};
  const auto connected = host.call("ssh_connect", {{"host", record}});
  ASSERT_TRUE(connected.ok) << connected.error;
  const std::string conn = connected.value;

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
  EXPECT_NE(line.find("{\"name\":\"name\uFFFD\""), std::string::npos) << line;
  const json listed = json::parse(line)["value"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["name"], "name\uFFFD");
  EXPECT_EQ(listed[1]["size"], 5);
  EXPECT_EQ(listed[1]["owner"], "4242");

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

}  // namespace
}  // namespace vlm
