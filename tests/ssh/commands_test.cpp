// The SSH commands through the real host process (vlm-headless).
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "common/base64.hpp"
#include "support/headless_client.hpp"
#include "support/scripted_server.hpp"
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

// Connects, trusting the server's key when asked; the connection id.
std::string connect_trusting(test::HeadlessClient& host, const json& record) {
  const auto connect = host.send("ssh_connect", {{"host", record}});
  const auto asked = host.await_event("ssh:hostkey");
  host.call("ssh_confirm_hostkey", {{"connId", asked.payload["connId"]}, {"accept", true}});
  const auto connected = host.await(connect);
  EXPECT_TRUE(connected.ok) << connected.error;
  return connected.ok ? connected.value.get<std::string>() : std::string();
}

// A command sent to a connection whose server has stopped answering, and
// the error it is to answer once ssh_disconnect ends the connection.
struct Waiting {
  std::string what;
  int64_t id;
  std::string error;
};

// Gives the commands a moment to reach the connection, disconnects, and
// expects each one answered with its error, no event of a remote session
// after that, and the driver ending at the end of its input.
void expect_disconnect_answers_all(test::HeadlessClient& host, const std::string& conn,
                                   const std::vector<Waiting>& waiting) {
  std::this_thread::sleep_for(2s);
  const auto ended = host.call("ssh_disconnect", {{"connId", conn}});
  EXPECT_TRUE(ended.ok) << ended.error;
  std::erase_if(host.events(), [](const test::Event& e) { return e.name.starts_with("ssh:"); });
  for (const Waiting& command : waiting) {
    const auto answer = host.await(command.id, 15s);
    EXPECT_FALSE(answer.ok) << command.what;
    EXPECT_EQ(answer.error, command.error) << command.what;
  }
  host.process().close_stdin();
  std::vector<std::string> rest;
  while (auto line = host.read_line(20s)) rest.push_back(*line);
  EXPECT_EQ(host.process().wait(10s), 0);
  for (const auto& event : host.events()) EXPECT_FALSE(event.name.starts_with("ssh:")) << event.name << event.payload;
  for (const auto& line : rest) EXPECT_EQ(line.find("\"ssh:"), std::string::npos) << line;
}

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

// The output of `chan` until it holds `text`.
void await_output(test::HeadlessClient& host, const std::string& chan, const std::string& text) {
  std::string output;
  while (output.find(text) == std::string::npos) {
    const auto data = host.await_event("ssh:data", [&](const test::Event& e) { return e.payload["id"] == chan; }, 20s);
    output += *base64_decode(data.payload["data"].get<std::string>());
  }
}

TEST(SshCommands, AResizeAndACloseBesideAPasteTheProgramDoesNotRead) {
  test::TempHome home;
  VLM_START_SSHD(sshd);
  test::HeadlessClient host;
  const std::string conn = connect_trusting(host, host_json(*sshd));
  const auto shell = host.call("ssh_shell", {{"connId", conn}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(shell.ok) << shell.error;
  const std::string chan = shell.value;
  // The program reads nothing until the file "go" appears.
  host.send("ssh_write", {{"chanId", chan},
                          {"data", b64("stty raw -echo; echo rea''dy; while [ ! -e go ]; do sleep 0.1; done; "
                                       "exec cat > /dev/null\n")}});
  await_output(host, chan, "ready");

  // 20 MiB pasted: more than the server takes from us while nobody reads.
  const std::string mib(1 << 20, 'p');
  std::vector<int64_t> writes;
  for (int i = 0; i < 20; ++i) writes.push_back(host.send("ssh_write", {{"chanId", chan}, {"data", b64(mib)}}));
  // A window change is not data: it waits for none of them.
  const auto resized = host.call("ssh_resize", {{"chanId", chan}, {"cols", 100}, {"rows", 40}});
  EXPECT_TRUE(resized.ok) << resized.error;

  // The close drops what is queued: the write waiting for the server's
  // window fails, the later ones find no channel; nothing is left waiting.
  EXPECT_TRUE(host.call("ssh_close_chan", {{"chanId", chan}}).ok);
  std::vector<std::string> answers;
  for (const auto id : writes) {
    const auto answer = host.await(id);
    answers.push_back(answer.ok ? "written" : answer.error);
  }
  const auto written = std::count(answers.begin(), answers.end(), "written");
  std::vector<std::string> expected(static_cast<size_t>(written), "written");
  expected.push_back("connection closed");
  expected.resize(writes.size(), "channel not found");
  EXPECT_EQ(answers, expected);
  EXPECT_EQ(host.call("ssh_write", {{"chanId", chan}, {"data", b64("late")}}).error, "channel not found");
  EXPECT_TRUE(host.call("ssh_resize", {{"chanId", chan}, {"cols", 90}, {"rows", 30}}).ok);

  // Once the program takes what the server holds for it, the server's close
  // comes, and with it "ssh:closed".
  test::write_text(sshd->home_dir() / "go", "");
  host.await_event("ssh:closed", [&](const test::Event& e) { return e.payload["id"] == chan; });
  EXPECT_TRUE(host.call("ssh_disconnect", {{"connId", conn}}).ok);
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

// A server that takes 30 s to check the password: ssh_disconnect with the
// id of the key question ends the connect at once, and the driver then ends
// at the end of its input instead of waiting for the server.
TEST(SshCommands, ADisconnectDuringASlowLoginAnswersTheConnectAndTheDriverEnds) {
  test::TempHome home;
  test::SshdOptions slow;
  slow.password_check_delay = 30s;
  VLM_START_SSHD(sshd, slow);
  test::HeadlessClient host;
  const auto connect = host.send("ssh_connect", {{"host", host_json(*sshd)}});
  const auto asked = host.await_event("ssh:hostkey");
  const std::string conn = asked.payload["connId"];
  host.call("ssh_confirm_hostkey", {{"connId", conn}, {"accept", true}});
  ASSERT_TRUE(sshd->await_password_check());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(host.call("ssh_disconnect", {{"connId", conn}}).ok);
  const auto answer = host.await(connect, 10s);
  EXPECT_EQ(answer.error, "disconnected while connecting to 127.0.0.1:" + std::to_string(sshd->port()));
  host.process().close_stdin();
  while (host.read_line(10s)) {
  }
  EXPECT_EQ(host.process().wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(SshCommands, ADisconnectAnswersTheOpensOfAServerThatNeverAnswersThem) {
  test::TempHome home;
  test::ScriptedServerOptions options;
  options.silent_after_auth = true;
  test::ScriptedServer server(options);
  test::HeadlessClient host;
  const std::string conn = connect_trusting(
      host, {{"id", "h1"},        {"label", "scripted"}, {"hostname", server.host()}, {"port", server.port()},
             {"username", "someone"}, {"password", options.password}});
  ASSERT_FALSE(conn.empty());
  expect_disconnect_answers_all(
      host, conn,
      {{"ssh_shell", host.send("ssh_shell", {{"connId", conn}, {"cols", 80}, {"rows", 24}}),
        "channel open: connection closed"},
       {"sftp_list", host.send("sftp_list", {{"connId", conn}, {"path", "/"}}), "channel open: connection closed"}});
}

TEST(SshCommands, ADisconnectAnswersEveryCommandWaitingOnAFrozenServer) {
  test::TempHome home;
  VLM_START_SSHD(sshd);
  test::HeadlessClient host;
  const std::string conn = connect_trusting(host, host_json(*sshd));
  ASSERT_FALSE(conn.empty());
  const auto shell = host.call("ssh_shell", {{"connId", conn}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(shell.ok) << shell.error;
  const std::string home_dir = sshd->home_dir().string();
  ASSERT_TRUE(host.call("sftp_list", {{"connId", conn}, {"path", home_dir}}).ok);
  sshd->freeze_sessions(true);
  // Writes fill the window the server granted; the first one left
  // unanswered waits for more.
  std::optional<int64_t> write;
  for (int i = 0; i < 8 && !write; ++i) {
    const int64_t id = host.send("ssh_write", {{"chanId", shell.value}, {"data", b64(std::string(1 << 20, 'x'))}});
    try {
      ASSERT_TRUE(host.await(id, 5s).ok);
    } catch (const std::runtime_error&) {
      write = id;
    }
  }
  ASSERT_TRUE(write) << "every write went out to a frozen server";
  // Besides it, a shell being opened and a listing in flight on the SFTP
  // session.
  expect_disconnect_answers_all(
      host, conn,
      {{"ssh_write", *write, "connection closed"},
       {"ssh_shell", host.send("ssh_shell", {{"connId", conn}, {"cols", 80}, {"rows", 24}}),
        "channel open: connection closed"},
       {"sftp_list", host.send("sftp_list", {{"connId", conn}, {"path", home_dir}}),
        "read_dir " + home_dir + ": I/O: connection closed"}});
  sshd->freeze_sessions(false);
}

}  // namespace
}  // namespace vlm
