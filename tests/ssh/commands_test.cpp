// The SSH commands through the real host process (vlm-headless).
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "support/headless_client.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

json host_json(const test::Sshd& sshd) {
  return {{"id", "h1"},        {"label", "test"}, {"hostname", sshd.host()}, {"port", sshd.port()},
          {"username", sshd.user()}, {"password", sshd.password()}, {"keepalive", true}};
}

std::string b64(const std::string& text) { return base64_encode(text); }

TEST(SshCommands, ConnectTrustShellOrderedWritesAndDisconnect) {
  test::TempHome home;
  VLM_START_SSHD(sshd);
  test::HeadlessClient host;

  const auto connect = host.send("ssh_connect", {{"host", host_json(*sshd)}});
  const auto asked = host.await_event("ssh:hostkey");
  EXPECT_EQ(asked.payload["fingerprint"], sshd->host_key_fingerprint());
  EXPECT_EQ(asked.payload["changed"], false);
  EXPECT_TRUE(host.call("ssh_confirm_hostkey", {{"connId", asked.payload["connId"]}, {"accept", true}}).ok);
  const auto connected = host.await(connect);
  ASSERT_TRUE(connected.ok) << connected.error;
  const std::string conn = connected.value;
  EXPECT_EQ(conn, asked.payload["connId"]);
  EXPECT_EQ(host.await_event("app:log").payload["text"], "Connected to 127.0.0.1:" + std::to_string(sshd->port()));
  const json stored = json::parse(test::read_text(home.app_config_dir() / "known_hosts.json"));
  EXPECT_EQ(stored, json::parse(R"([{"host":"127.0.0.1","port":)" + std::to_string(sshd->port()) +
                                R"(,"keyType":"ssh-ed25519","key":")" + sshd->host_key() + R"(","fingerprint":")" +
                                sshd->host_key_fingerprint() + R"("}])"));

  const auto shell = host.call("ssh_shell", {{"connId", conn}, {"cols", 120}, {"rows", 32}});
  ASSERT_TRUE(shell.ok) << shell.error;
  const std::string chan = shell.value;

  // Many writes in flight at once land in the order they were sent.
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += std::to_string(i) + ";";
  host.send("ssh_write", {{"chanId", chan},
                          {"data", b64("stty raw -echo; head -c " + std::to_string(expected.size()) +
                                       " > ~/typed; stty sane; echo wri''tten\n")}});
  std::vector<int64_t> writes;
  for (int i = 0; i < 300; ++i) writes.push_back(host.send("ssh_write", {{"chanId", chan}, {"data", b64(std::to_string(i) + ";")}}));
  for (const auto id : writes) EXPECT_TRUE(host.await(id).ok);
  std::string output;
  for (;;) {
    const auto data = host.await_event("ssh:data", [&](const test::Event& e) { return e.payload["id"] == chan; }, 20s);
    output += *base64_decode(data.payload["data"].get<std::string>());
    if (output.find("written") != std::string::npos) break;
  }
  EXPECT_EQ(test::read_text(sshd->home_dir() / "typed"), expected);

  EXPECT_TRUE(host.call("ssh_resize", {{"chanId", chan}, {"cols", 90}, {"rows", 20}}).ok);
  EXPECT_TRUE(host.call("ssh_write", {{"chanId", chan}, {"data", b64("stty size\n")}}).ok);
  output.clear();
  while (output.find("20 90") == std::string::npos) {
    const auto data = host.await_event("ssh:data", [&](const test::Event& e) { return e.payload["id"] == chan; }, 10s);
    output += *base64_decode(data.payload["data"].get<std::string>());
  }

  // Bad Base64 fails before the channel is looked up.
  for (const auto& target : {chan, std::string("unknown")}) {
    const auto bad = host.call("ssh_write", {{"chanId", target}, {"data", "aGk"}});
    EXPECT_EQ(bad.error, "Invalid padding");
  }
  EXPECT_EQ(host.call("ssh_write", {{"chanId", "unknown"}, {"data", "aGk="}}).error, "channel not found");
  EXPECT_EQ(host.call("ssh_shell", {{"connId", "unknown"}, {"cols", 1}, {"rows", 1}}).error, "not connected");
  EXPECT_TRUE(host.call("ssh_resize", {{"chanId", "unknown"}, {"cols", 1}, {"rows", 1}}).ok);
  EXPECT_TRUE(host.call("ssh_close_chan", {{"chanId", "unknown"}}).ok);

  EXPECT_TRUE(host.call("ssh_close_chan", {{"chanId", chan}}).ok);
  host.await_event("ssh:closed", [&](const test::Event& e) { return e.payload["id"] == chan; });
  EXPECT_TRUE(host.call("ssh_disconnect", {{"connId", conn}}).ok);
  EXPECT_TRUE(host.call("ssh_disconnect", {{"connId", conn}}).ok);
  EXPECT_EQ(host.call("ssh_shell", {{"connId", conn}, {"cols", 1}, {"rows", 1}}).error, "not connected");
  EXPECT_TRUE(sshd->await_log(":11: bye"));
}

TEST(SshCommands, TimeLimitsComeFromTheEnvironmentInTests) {
  test::TempHome home;
  VLM_START_SSHD(sshd);
  // The connect limit stays far above the question's, so an answer within
  // 30 s shows the question's limit came from the environment.
  test::HeadlessClient host({"VLM_SSH_TIMEOUTS=hostkey=150,connect=60000"});
  const auto started = std::chrono::steady_clock::now();
  const auto answer = host.call("ssh_connect", {{"host", host_json(*sshd)}});
  EXPECT_EQ(answer.error, "handshake with 127.0.0.1:" + std::to_string(sshd->port()) + " failed: server key rejected");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(std::filesystem::exists(home.app_config_dir() / "known_hosts.json"));
}

TEST(SshCommands, AnUnreadableKnownHostsFileIsAskedAboutAndKept) {
  test::TempHome home;
  VLM_START_SSHD(sshd);
  std::filesystem::create_directories(home.app_config_dir());
  const auto file = home.app_config_dir() / "known_hosts.json";
  test::write_text(file, "[not json");
  test::HeadlessClient host;
  const auto connect = host.send("ssh_connect", {{"host", host_json(*sshd)}});
  const auto asked = host.await_event("ssh:hostkey");
  EXPECT_EQ(asked.payload["changed"], false);
  host.call("ssh_confirm_hostkey", {{"connId", asked.payload["connId"]}, {"accept", true}});
  EXPECT_TRUE(host.await(connect).ok);
  EXPECT_EQ(test::read_text(file), "[not json");
  const auto logged = host.await_event("app:log", [](const test::Event& e) { return e.payload["level"] == "error"; });
  EXPECT_NE(logged.payload["text"].get<std::string>().find("known_hosts.json"), std::string::npos) << logged.payload;
}

TEST(SshCommands, SecretsNeverAppearInAnswersOrEvents) {
  test::TempHome home;
  VLM_START_SSHD(sshd);
  test::HeadlessClient host;
  json wrong = host_json(*sshd);
  wrong["password"] = "s3cret-never-shown";
  const auto connect = host.send("ssh_connect", {{"host", wrong}});
  const auto asked = host.await_event("ssh:hostkey");
  host.call("ssh_confirm_hostkey", {{"connId", asked.payload["connId"]}, {"accept", true}});
  const auto answer = host.await(connect);
  EXPECT_EQ(answer.error, "authentication failed for vlmtest@127.0.0.1:" + std::to_string(sshd->port()));
  for (const auto& event : host.events()) EXPECT_EQ(event.payload.dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(sshd->log_text().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace vlm
