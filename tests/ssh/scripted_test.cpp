// What only a scripted server shows: keyboard-interactive rounds, refused
// requests, the server's own goodbye.
#include <gtest/gtest.h>
#include <time.h>

#include <future>

#include "ssh/connection.hpp"
#include "ssh/events.hpp"
#include "ssh/shell.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;

// The CPU time the calling thread (where ssh::connect runs) has used.
double thread_cpu_seconds() {
  // Zero-initialised, so the result is 0 if clock_gettime leaves it unset.
  timespec used{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  // Seconds plus nanoseconds as a fraction: 1 s and 250,000,000 ns give 1.25.
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Password login is switched off, so keyboard-interactive is the only way in, with `rounds` rounds
// of prompts.
test::ScriptedServerOptions kbdint_only(int rounds) {
  test::ScriptedServerOptions options;
  options.password_auth = false;
  options.kbdint_rounds = rounds;
  return options;
}

// Each test gets a fresh temporary home, recorded events, SSH state and known hosts; every connect
// below goes through one ConnectContext built from them.
class ScriptedTest : public ::testing::Test {
 protected:
  // A Host for the server (with its key trusted), by password.
  vault::Host host_of(test::ScriptedServer& server) { return test::scripted_host(server, known); }
  // The default empty vault is enough for password hosts, which need no identities.
  Result<std::string> connect(const vault::Host& host, const vault::Vault& vault = {}) {
    return ssh::connect(ssh::ConnectContext{events, state, known.store()}, host, vault);
  }
  Result<std::string> connect(test::ScriptedServer& server) { return connect(host_of(server)); }

  test::TempHome home;
  test::RecordingEmitter events;
  ssh::SshState state;
  test::MemoryKnownHosts known;
};

// The server accepts every answer, so only the number of rounds decides: 1 and 9 connect, 10 does
// not.
TEST_F(ScriptedTest, KeyboardInteractiveAnswersTenRoundsAtMost) {
  struct Case {
    int rounds;
    bool connects;
  };
  for (const Case c : {Case{1, true}, Case{9, true}, Case{10, false}}) {
    auto options = kbdint_only(c.rounds);
    options.kbdint_accept_always = true;
    test::ScriptedServer server(options);
    auto id = connect(server);
    EXPECT_EQ(id.ok(), c.connects) << c.rounds << " rounds";
    // Even when the connect fails, the server has recorded one set of answers per round, so the
    // count equals the rounds in each case.
    EXPECT_EQ(server.kbdint_answers().size(), static_cast<size_t>(c.rounds));
    if (id) {
      ssh::disconnect(state, *id);
    } else {
      // The error names user, host and port, the same text a refused password gives.
      EXPECT_EQ(err(id.error()), "authentication failed for someone@127.0.0.1:" + std::to_string(server.port()));
      ASSERT_TRUE(server.await_session_ends(1));
      // The client ends a failed login with disconnect code 11 and the words "auth failed".
      EXPECT_EQ(server.session_ends()[0], "Received SSH_MSG_DISCONNECT: 11:auth failed");
    }
  }
}

TEST_F(ScriptedTest, EmptyPromptsGetEmptyAnswers) {
  auto options = kbdint_only(2);
  // Two prompts per round: the empty one is answered with an empty string, the other with the
  // password.
  options.kbdint_prompts = {"", "Password: "};
  test::ScriptedServer server(options);
  auto id = connect(server);
  ASSERT_TRUE(id) << err(id.error());
  const std::string password = test::ScriptedServerOptions{}.password;
  // Both rounds give the same pair, so the answers do not depend on the round.
  EXPECT_EQ(server.kbdint_answers(), (std::vector<std::vector<std::string>>{{"", password}, {"", password}}));
  ssh::disconnect(state, *id);
  ASSERT_TRUE(server.await_session_ends(1));
  // A user's disconnect reaches the server as code 11 with "bye".
  EXPECT_EQ(server.session_ends()[0], "Received SSH_MSG_DISCONNECT: 11:bye");
}

// Refusing the terminal alone, then the terminal and the shell, still yields a channel id.
TEST_F(ScriptedTest, RefusedTerminalOrShellStillGivesAChannel) {
  for (const bool refuse_shell : {false, true}) {
    test::ScriptedServerOptions options;
    options.refuse_pty = true;
    options.refuse_shell = refuse_shell;
    test::ScriptedServer server(options);
    auto id = connect(server);
    ASSERT_TRUE(id) << err(id.error());
    auto chan = ssh::open_shell(state, *id, 80, 24);
    ASSERT_TRUE(chan) << err(chan.error());
    if (!refuse_shell) {
      EXPECT_TRUE(events.await_output(*chan, "scripted shell ready"));
    }
    // No "ssh:closed" within 100 ms: a refusal does not close the channel.
    EXPECT_FALSE(events.await("ssh:closed", nullptr, 100ms));
    ssh::disconnect(state, *id);
  }
}

TEST_F(ScriptedTest, ServerGoodbyeNamesItsReason) {
  test::ScriptedServerOptions options;
  options.disconnect_after_shell = "idle timeout";
  test::ScriptedServer server(options);
  auto id = connect(server);
  ASSERT_TRUE(id) << err(id.error());
  auto chan = ssh::open_shell(state, *id, 80, 24);
  ASSERT_TRUE(chan) << err(chan.error());
  // The reason is taken from the text of the server's own disconnect message.
  const auto closed = events.await("ssh:connclosed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->raw, R"({"connId":")" + *id + R"(","reason":"disconnected by server: idle timeout"})");
  EXPECT_TRUE(events.await("ssh:closed", [&](const auto& e) { return e.payload["id"] == *chan; }));
  // After the server's goodbye the connection stays registered; only the user's disconnect removes
  // it.
  EXPECT_TRUE(state.find_conn(*id));
  ssh::disconnect(state, *id);
  EXPECT_FALSE(state.find_conn(*id));
}

TEST_F(ScriptedTest, AuthenticationIsNotCutByTheConnectLimit) {
  // A slow keyboard-interactive server: its answer comes after the
  // connect's limit has run out.
  state.timeouts.connect = 1s;
  // The single round is answered 1.1 s late, past the 1 s connect limit, yet the connect succeeds.
  auto options = kbdint_only(1);
  options.kbdint_delay = 1100ms;
  test::ScriptedServer server(options);
  auto id = connect(server);
  ASSERT_TRUE(id) << err(id.error());
  EXPECT_TRUE(state.find_conn(*id));
  ssh::disconnect(state, *id);
}

// The server goes quiet after key exchange, so the 2 s inactivity limit decides when the connect
// gives up, checked as between 2 and 6 s.
TEST_F(ScriptedTest, AServerSilentInAuthenticationIsLeftAfterTheInactivityLimit) {
  state.timeouts.connect = 1s;
  state.timeouts.inactivity = 2s;
  test::ScriptedServerOptions options;
  options.silent_after_key_exchange = true;
  test::ScriptedServer server(options);
  test::TempDir keys;
  vault::Vault with_key;
  with_key.identities.push_back({});
  with_key.identities[0].id = "key";
  // A real key pair is generated so the identity case can offer a public key.
  with_key.identities[0].privateKey = test::generate_key_pair(keys.path() / "key", "ed25519");
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string auth_kind;
    std::string error;
  };
  // A silent server ends a password login as a plain authentication failure, while the key login
  // names the inactivity timeout.
  for (const auto& c : {Case{"password", "authentication failed for someone@" + address},
                        Case{"identity", "publickey auth: inactivity timeout"}}) {
    vault::Host host = host_of(server);
    host.authKind = c.auth_kind;
    host.identityId = "key";
    const auto started = std::chrono::steady_clock::now();
    // Measured on this thread because ssh::connect runs on it.
    const double cpu_before = thread_cpu_seconds();
    auto id = connect(host, with_key);
    const double cpu = thread_cpu_seconds() - cpu_before;
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(id) << c.auth_kind;
    EXPECT_EQ(err(id.error()), c.error);
    EXPECT_GE(took, 2s) << c.auth_kind;
    EXPECT_LT(took, 6s) << c.auth_kind;
    // The connect waits in poll, not in a loop of retries.
    EXPECT_LT(cpu, 0.5) << c.auth_kind << ": seconds of CPU while waiting for the server";
    // A failed connect leaves no entry behind in either case.
    EXPECT_TRUE(state.conns.empty());
  }
}

// Three unanswered 200 ms periods would end the connection after 600 ms; living 2 s shows the
// probes got answers.
TEST_F(ScriptedTest, KeepalivesAnsweredWithoutAReplyKeepTheConnection) {
  // As a server without global requests answers SSH_MSG_UNIMPLEMENTED:
  // libssh's keepalive request then stays pending for good, and other
  // probes must go out for the server to answer: channel opens that it
  // refuses, no channel of its own.
  state.timeouts.keepalive_interval = 200ms;
  state.timeouts.keepalive_max = 3;
  test::ScriptedServerOptions options;
  options.keepalive_answered_by_ignore = true;
  test::ScriptedServer server(options);
  auto id = connect(server);
  ASSERT_TRUE(id) << err(id.error());
  EXPECT_FALSE(events.await("ssh:connclosed", nullptr, 2s));
  EXPECT_GE(server.keepalives(), 1);
  // At least three refused channel opens in 2 s show the probes went out again and again.
  EXPECT_GE(server.channels_refused(), 3);
  // The probes open no channel of their own that stays open.
  EXPECT_EQ(server.channels_opened(), 0);
  auto chan = ssh::open_shell(state, *id, 80, 24);
  ASSERT_TRUE(chan) << err(chan.error());
  EXPECT_TRUE(events.await_output(*chan, "scripted shell ready"));
  ssh::disconnect(state, *id);
}

TEST_F(ScriptedTest, AShellOpenWaitingWhenTheConnectionIsGivenUpNamesWhy) {
  // A server that stops answering once authenticated: the shell's open
  // waits until keepalive gives the connection up.
  state.timeouts.keepalive_interval = 200ms;
  state.timeouts.keepalive_max = 2;
  test::ScriptedServerOptions options;
  options.silent_after_auth = true;
  test::ScriptedServer server(options);
  vault::Host host = host_of(server);
  host.keepalive = true;
  auto id = connect(host);
  ASSERT_TRUE(id) << err(id.error());
  // On its own thread so the test can bound the wait; with two 200 ms periods, keepalive gives up
  // after about 400 ms, well inside 10 s.
  auto opening = std::async(std::launch::async, [&] { return ssh::open_shell(state, *id, 80, 24); });
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  const auto opened = opening.get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(err(opened.error()), "channel open: keepalive failed");
  const auto closed = events.await("ssh:connclosed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->payload["reason"], "keepalive failed");
  // No "ssh:closed" follows, as the shell's channel never opened.
  EXPECT_TRUE(events.all("ssh:closed").empty());
  ssh::disconnect(state, *id);
}

TEST(ConnClosedReason, FromLibraryTexts) {
  using ssh::SessionEnd;
  // A server's disconnect loses its prefix and the code before the first colon (so "2:a: b" keeps
  // "a: b"), other library texts get "connection closed: " in front, and local causes pass
  // unchanged.
  const std::vector<std::pair<SessionEnd, std::string>> cases = {
      {{SessionEnd::Cause::Library, "Received SSH_MSG_DISCONNECT: 11:idle timeout"}, "disconnected by server: idle timeout"},
      {{SessionEnd::Cause::Library, "Received SSH_MSG_DISCONNECT: 2:a: b"}, "disconnected by server: a: b"},
      {{SessionEnd::Cause::Library, "Received SSH_MSG_DISCONNECT: 11:"}, "disconnected by server: "},
      {{SessionEnd::Cause::Library, "Socket error: disconnected"}, "connection closed: Socket error: disconnected"},
      {{SessionEnd::Cause::Local, "keepalive failed"}, "keepalive failed"},
  };
  // The input text is printed on failure so the failing case is clear.
  for (const auto& [end, reason] : cases) EXPECT_EQ(ssh::conn_closed_reason(end), reason) << end.text;
}

}  // namespace
}  // namespace vlm
