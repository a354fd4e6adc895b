// Connecting to a real sshd: server-key trust, authentication, limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "ssh/connection.hpp"
#include "ssh/shell.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/loopback_listener.hpp"
#include "support/no_new_threads.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;
using test::RecordedEvent;

// Connects to a real sshd and checks server-key trust, authentication and the connect's limits,
// with each failure compared as an exact error string. The fixture holds a temporary home, the
// sshd, an event recorder, the connection state and an in-memory known-hosts list. Tests either
// trust the sshd in advance or answer the host-key question from the recorder's `on_event` hook
// through `confirm_hostkey`. Each successful connect is disconnected, and tests that change the
// server restart the sshd with new options. When no sshd can be started, SetUp skips the test.
class ConnectTest : public ::testing::Test {
 protected:
  Result<std::string> connect(const vault::Host& host, const vault::Vault& vault = {}) {
    return ssh::connect(ssh::ConnectContext{events, state, known.store()}, host, vault);
  }
  void trust_sshd() { known.hosts.push_back(test::sshd_known_host(*sshd)); }
  std::string address() const { return "127.0.0.1:" + std::to_string(sshd->port()); }

  test::TempHome home;
  std::unique_ptr<test::Sshd> sshd = test::Sshd::start();
  test::RecordingEmitter events;
  ssh::SshState state;
  test::MemoryKnownHosts known;

  void SetUp() override {
    if (!sshd) GTEST_SKIP() << "no test sshd: " << test::Sshd::unavailable_reason();
  }
};

TEST_F(ConnectTest, UnknownKeyIsAskedAcceptedAndStored) {
  events.on_event = [&](const RecordedEvent& event) {
    // Accepts every key question at once, so the connect completes and the key is stored.
    if (event.name == "ssh:hostkey") ssh::confirm_hostkey(state, event.payload["connId"], true);
  };
  // A known entry for another host only, so this server's key is still unknown and is asked about.
  known.hosts.push_back({"other", 22, "ssh-ed25519", "ssh-ed25519 AAAA", "SHA256:x"});
  auto id = connect(test::sshd_host(*sshd));
  ASSERT_TRUE(id) << err(id.error());

  const auto asked = events.await("ssh:hostkey");
  ASSERT_TRUE(asked);
  const std::string expected = R"({"connId":")" + *id + R"(","host":"127.0.0.1","port":)" +
                               std::to_string(sshd->port()) + R"(,"keyType":"ssh-ed25519","fingerprint":")" +
                               sshd->host_key_fingerprint() + R"(","changed":false})";
  EXPECT_EQ(asked->raw, expected);
  ASSERT_EQ(known.hosts.size(), 2u);
  // The accepted key is appended after the existing entry.
  EXPECT_EQ(known.hosts[1], test::sshd_known_host(*sshd));
  // "SHA256:" is 7 characters, and an unpadded base64 SHA-256 digest is 43.
  EXPECT_EQ(sshd->host_key_fingerprint().size(), 7u + 43u);

  const auto logged = events.await("app:log");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->raw, R"({"text":"Connected to )" + address() + R"(","level":"info"})");
  EXPECT_TRUE(state.find_conn(*id));
  // Once it has been answered, the question is no longer pending.
  EXPECT_FALSE(state.pending_hostkeys->is_open(*id));
  ssh::disconnect(state, *id);
}

// The system gives no further thread: a name's lookup (on a helper thread)
// and the connection's loop fail the connect with the reason; nothing is
// registered, the server is told goodbye, and the next connect works.
TEST_F(ConnectTest, NoThreadToBeHadFailsTheConnectCleanly) {
  // Trusted in advance, so the thread failure is the only thing that can end the connect.
  trust_sshd();
  vault::Host by_name = test::sshd_host(*sshd);
  // A name rather than an address forces the lookup that runs on a helper thread.
  by_name.hostname = "localhost";
  const std::string cause = "cannot start a thread: Resource temporarily unavailable (os error 11)";
  const struct {
    vault::Host host;
    std::string error;
  } cases[] = {
      {by_name, "handshake with localhost:" + std::to_string(sshd->port()) + " failed: " + cause},
      {test::sshd_host(*sshd), "connect to " + address() + ": " + cause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.hostname);
    // The thread ban lives only inside this lambda, so the checks below and the final connect may
    // start threads again.
    Result<std::string> id = [&] {
      test::NoNewThreads no_threads;
      return connect(c.host);
    }();
    ASSERT_FALSE(id);
    EXPECT_EQ(err(id.error()), c.error);
    // `conns` is read under its mutex, the same way the connect code guards it.
    std::lock_guard lock(state.conns_mutex);
    EXPECT_TRUE(state.conns.empty());
  }
  // The server logs the goodbye from the failed attempts.
  EXPECT_TRUE(sshd->await_log("Received disconnect from 127.0.0.1")) << sshd->log_text();
  auto id = connect(test::sshd_host(*sshd));
  ASSERT_TRUE(id) << err(id.error());
  ssh::disconnect(state, *id);
}

TEST_F(ConnectTest, KnownKeyPassesWithoutQuestion) {
  trust_sshd();
  auto id = connect(test::sshd_host(*sshd));
  ASSERT_TRUE(id) << err(id.error());
  EXPECT_TRUE(events.all("ssh:hostkey").empty());
  // No store write happens when the key already matches.
  EXPECT_EQ(known.saves, 0);
  ssh::disconnect(state, *id);
}

TEST_F(ConnectTest, ChangedKeyIsReportedAndReplacesEveryEntryOfTheHost) {
  // Only the first entry of host and port counts, whatever its key type.
  known.hosts = {{"127.0.0.1", sshd->port(), "ssh-rsa", "ssh-rsa AAAAold", "SHA256:old"},
                 {"a", 1, "ssh-ed25519", "ssh-ed25519 AAAA", "SHA256:a"},
                 test::sshd_known_host(*sshd),
                 {"127.0.0.1", static_cast<uint16_t>(sshd->port() + 1), "ssh-ed25519", "k", "f"},
                 {"b", 2, "ssh-ed25519", "ssh-ed25519 BBBB", "SHA256:b"}};
  events.on_event = [&](const RecordedEvent& event) {
    if (event.name == "ssh:hostkey") ssh::confirm_hostkey(state, event.payload["connId"], true);
  };
  auto id = connect(test::sshd_host(*sshd));
  ASSERT_TRUE(id) << err(id.error());
  const auto asked = events.await("ssh:hostkey");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->payload["changed"], true);
  ASSERT_EQ(known.hosts.size(), 4u);
  EXPECT_EQ(known.hosts[0].host, "a");
  EXPECT_EQ(known.hosts[1].port, sshd->port() + 1);
  EXPECT_EQ(known.hosts[2].host, "b");
  EXPECT_EQ(known.hosts[3], test::sshd_known_host(*sshd));
  ssh::disconnect(state, *id);
}

TEST_F(ConnectTest, RejectedOrUnansweredKeyFailsTheHandshakeAndStoresNothing) {
  events.on_event = [&](const RecordedEvent& event) {
    if (event.name == "ssh:hostkey") ssh::confirm_hostkey(state, event.payload["connId"], false);
  };
  auto rejected = connect(test::sshd_host(*sshd));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(err(rejected.error()), "handshake with " + address() + " failed: server key rejected");

  events.on_event = nullptr;
  // With no answer coming, the question gives up after 200 ms and reports the same rejection as a
  // refusal.
  state.timeouts.hostkey_answer = 200ms;
  const auto started = std::chrono::steady_clock::now();
  auto unanswered = connect(test::sshd_host(*sshd));
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(err(unanswered.error()), "handshake with " + address() + " failed: server key rejected");
  // Shows that the short answer limit, not a longer one, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A late answer finds no question.
  const auto asked = events.await("ssh:hostkey");
  // Answering an expired question, and one that was never asked, must store nothing and register
  // no connection.
  ssh::confirm_hostkey(state, asked->payload["connId"], true);
  ssh::confirm_hostkey(state, "never-asked", true);
  EXPECT_TRUE(known.hosts.empty());
  EXPECT_TRUE(state.conns.empty());
}

TEST_F(ConnectTest, DisconnectDuringTheKeyQuestionEndsTheConnectForGood) {
  events.on_event = [&](const RecordedEvent& event) {
    if (event.name != "ssh:hostkey") return;
    const std::string asked = event.payload["connId"];
    // Disconnects while the question is open, then answers it.
    ssh::disconnect(state, asked);
    // An answer that comes after it finds no question.
    ssh::confirm_hostkey(state, asked, true);
  };
  auto id = connect(test::sshd_host(*sshd));
  ASSERT_FALSE(id);
  EXPECT_EQ(err(id.error()), "disconnected while connecting to " + address());
  EXPECT_TRUE(state.conns.empty());
  // Neither the finished nor the in-progress table keeps the id.
  EXPECT_TRUE(state.connecting.empty());
  EXPECT_TRUE(known.hosts.empty());
  // The server saw the connection end before any authentication.
  EXPECT_TRUE(sshd->await_log("[preauth]")) << sshd->log_text();
}

// A disconnect that comes after the connect last looked, but before its
// server-key question opened, finds no question to close: the question sees
// the raised latch as it opens, asks nothing and waits for no answer.
TEST(TrustQuestion, ADisconnectJustBeforeTheQuestionOpensEndsItUnasked) {
  test::RecordingEmitter events;
  test::MemoryKnownHosts known;
  ssh::PendingHostKeys pending;
  const auto latch = platform::EventLatch::make();
  ASSERT_TRUE(latch);
  latch->raise();
  const auto start = std::chrono::steady_clock::now();
  const ssh::TrustQuestion question{events, pending, known.store(), "conn-1", "127.0.0.1", 22,
                                    10s,    start + 150s, *latch};
  const ssh::ServerKey key{"ssh-ed25519", "ssh-ed25519 AAAA", "SHA256:x"};
  // The raised latch ends the check with a rejection before any event is emitted or the question
  // is registered.
  EXPECT_EQ(ssh::check_server_key(question, key), ssh::TrustDecision::Rejected);
  // The short bound shows that the check did not wait for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(events.all("ssh:hostkey").empty());
  EXPECT_FALSE(pending.is_open("conn-1"));
  EXPECT_EQ(known.saves, 0);
}

// A disconnect ends the connect at once whatever it waits for: a server
// that does not speak in the key exchange, one that takes 30 s to check the
// password, one stopped once the server key was answered. (The login used
// to go on until the server answered: 30 s, or until the inactivity limit.)
TEST_F(ConnectTest, ADisconnectWhileTheServerIsSlowEndsTheConnectAtOnce) {
  enum class Server { SilentInKeyExchange, SlowPasswordCheck, StoppedAfterKeyExchange };
  const std::vector<std::pair<std::string, Server>> cases = {
      {"silent in the key exchange", Server::SilentInKeyExchange},
      {"a slow password check", Server::SlowPasswordCheck},
      {"stopped after the key exchange", Server::StoppedAfterKeyExchange},
  };
  // Both limits are far longer than the 5 s allowed below, so only the disconnect can end the
  // connect in time.
  state.timeouts.connect = 60s;
  state.timeouts.inactivity = 60s;
  for (const auto& [name, server] : cases) {
    SCOPED_TRACE(name);
    // The old sshd is stopped before the new one starts with this case's options.
    sshd.reset();
    test::SshdOptions options;
    if (server == Server::SlowPasswordCheck) options.password_check_delay = 30s;
    sshd = test::Sshd::start(options);
    ASSERT_TRUE(sshd);
    vault::Host host = test::sshd_host(*sshd);
    // Created for every case but used only by the silent case; it is closed after the connect has
    // ended.
    const auto [silent, silent_port] = test::loopback_listener();
    if (server == Server::SilentInKeyExchange) host.port = silent_port;
    events.on_event = [&, server = server](const RecordedEvent& event) {
      if (event.name != "ssh:hostkey") return;
      // Freezing before answering leaves the server stopped right after the key exchange.
      if (server == Server::StoppedAfterKeyExchange) sshd->freeze_sessions(true);
      ssh::confirm_hostkey(state, event.payload["connId"], true);
    };
    // The connect blocks, so it runs on its own thread while this thread disconnects it.
    auto connecting = std::async(std::launch::async, [&, host = host] { return connect(host); });
    // The page learns the id from the key question; the test reads it here.
    std::string id;
    // Polls for up to 5 s for the id to appear in `connecting`, the only place it exists before
    // the connect ends.
    for (const auto until = std::chrono::steady_clock::now() + 5s; id.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(1ms)) {
      std::lock_guard lock(state.conns_mutex);
      if (!state.connecting.empty()) id = state.connecting.begin()->first;
    }
    ASSERT_FALSE(id.empty());
    if (server == Server::SlowPasswordCheck) {
      ASSERT_TRUE(sshd->await_password_check());
    } else if (server == Server::StoppedAfterKeyExchange) {
      ASSERT_TRUE(events.await("ssh:hostkey"));
      std::this_thread::sleep_for(300ms);  // the login's first request is out
    } else {
      std::this_thread::sleep_for(300ms);
    }
    ssh::disconnect(state, id);
    // Anything longer than 5 s means the connect waited for the server rather than the disconnect.
    const bool at_once = connecting.wait_for(5s) == std::future_status::ready;
    // Thawed before any assertion can leave the loop, so a frozen server never outlives a failed
    // case.
    sshd->freeze_sessions(false);
    EXPECT_TRUE(at_once);
    const auto answer = connecting.get();
    ::close(silent);
    ASSERT_FALSE(answer);
    // In the silent case the port is the listener's, not the sshd's.
    EXPECT_EQ(err(answer.error()), "disconnected while connecting to 127.0.0.1:" + std::to_string(host.port));
    EXPECT_TRUE(state.conns.empty());
    EXPECT_TRUE(state.connecting.empty());
    // Each case starts with no known host and no recorded events, so each is asked about the key
    // again.
    known.hosts.clear();
    events.clear();
  }
}

TEST_F(ConnectTest, TheConnectLimitCoversTheUsersDecision) {
  // Long enough for the handshake to reach the question on a busy machine;
  // the question itself waits for two minutes.
  state.timeouts.connect = 2s;
  // No handler answers, so the 2 s connect limit expires while the question is still waiting for
  // the user.
  auto id = connect(test::sshd_host(*sshd));
  ASSERT_FALSE(id);
  EXPECT_EQ(err(id.error()), "timeout connecting to " + address());
  // The question was still emitted before the limit ended the connect.
  EXPECT_TRUE(events.await("ssh:hostkey"));
}

TEST_F(ConnectTest, SilentAndClosedPortsFail) {
  // A listener that never accepts: the TCP connect succeeds, the handshake never comes.
  const auto [silent, port] = test::loopback_listener();
  vault::Host host = test::sshd_host(*sshd);
  host.port = port;
  // The TCP connect succeeds, so only this limit ends the wait for the handshake.
  state.timeouts.connect = 300ms;
  auto timed_out = connect(host);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(err(timed_out.error()), "timeout connecting to 127.0.0.1:" + std::to_string(host.port));
  ::close(silent);

  // The same port with nothing listening is refused at once.
  auto refused = connect(host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(err(refused.error()),
            "handshake with 127.0.0.1:" + std::to_string(host.port) + " failed: Connection refused (os error 111)");
}

TEST_F(ConnectTest, AServerThatHangsUpInTheKeyExchangeEndsTheConnectAtOnce) {
  // A listener that answers the identification line and hangs up once the
  // client's key exchange has begun.
  const auto [listener, port] = test::loopback_listener();
  std::thread server([listener = listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    const std::string banner = "SSH-2.0-HangUp\r\n";
    // Sends its own identification line first so the client moves on to the key exchange.
    ASSERT_EQ(::write(peer, banner.data(), banner.size()), static_cast<ssize_t>(banner.size()));
    std::string got;
    char buffer[4096];
    // The client's identification line, then its first packet.
    while (got.find("\r\n") == std::string::npos || got.size() <= got.find("\r\n") + 2) {
      const ssize_t n = ::read(peer, buffer, sizeof buffer);
      // End of stream or an error also stops the reading, and the peer is closed anyway.
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    ::close(peer);
  });
  vault::Host host = test::sshd_host(*sshd);
  host.port = port;
  // Longer than the 5 s bound below, so only noticing the hang-up can end the connect in time.
  state.timeouts.inactivity = 15s;
  const auto started = std::chrono::steady_clock::now();
  auto id = connect(host);
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before any ASSERT can return, since destroying a joinable std::thread terminates the
  // program.
  server.join();
  ::close(listener);
  ASSERT_FALSE(id);
  EXPECT_EQ(err(id.error()), "handshake with 127.0.0.1:" + std::to_string(host.port) + " failed: Socket error: disconnected");
  EXPECT_LT(took, 5s);
}

TEST_F(ConnectTest, PasswordAuthenticationAndItsFailure) {
  trust_sshd();
  vault::Host host = test::sshd_host(*sshd);
  // The kind is compared exactly, so this capitalised value falls back to password authentication.
  host.authKind = "Identity";  // not "identity": password
  auto id = connect(host);
  ASSERT_TRUE(id) << err(id.error());
  ssh::disconnect(state, *id);

  host.password = "wrong";
  auto failed = connect(host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(err(failed.error()), "authentication failed for vlmtest@" + address());
  EXPECT_TRUE(state.conns.empty());
  EXPECT_TRUE(sshd->await_log(":11: auth failed")) << sshd->log_text();
  // The refused password never appears in the server's log.
  EXPECT_EQ(sshd->log_text().find("wrong"), std::string::npos);

  // An empty user name stays empty in the message.
  host.username = "";
  failed = connect(host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(err(failed.error()), "authentication failed for @" + address());
}

TEST_F(ConnectTest, PublicKeyAuthentication) {
  trust_sshd();
  test::TempDir keys;
  const std::string plain = sshd->client_private_key();
  // The encrypted ecdsa and the rsa key are both authorised; the stranger's key below is not.
  const std::string encrypted = test::generate_key_pair(keys.path() / "enc", "ecdsa", "secret phrase");
  sshd->authorize_key(test::read_text(keys.path() / "enc.pub"));
  const std::string rsa = test::generate_key_pair(keys.path() / "rsa", "rsa");
  sshd->authorize_key(test::read_text(keys.path() / "rsa.pub"));
  const std::string stranger = test::generate_key_pair(keys.path() / "stranger", "ed25519");

  struct Case {
    std::string name;
    std::string key;
    std::optional<std::string> passphrase;
    std::string error;  // empty: connects
  };
  const std::vector<Case> cases = {
      {"plain ed25519", plain, std::nullopt, ""},
      {"plain key with an unneeded passphrase", plain, "ignored", ""},
      {"encrypted ecdsa", encrypted, "secret phrase", ""},
      {"rsa", rsa, std::nullopt, ""},
      {"wrong passphrase", encrypted, "nope",
       "private key: cannot decode the key (wrong or missing passphrase, or an unsupported format)"},
      {"missing passphrase", encrypted, std::nullopt,
       "private key: cannot decode the key (wrong or missing passphrase, or an unsupported format)"},
      {"empty key text", "", std::nullopt, "private key: no private key found in the key text"},
      {"key not authorised", stranger, std::nullopt, "authentication failed for vlmtest@" + address()},
  };
  for (const auto& c : cases) {
    auto [host, vault] = test::sshd_identity_host(*sshd, c.key, c.passphrase);
    auto id = connect(host, vault);
    if (c.error.empty()) {
      EXPECT_TRUE(id) << c.name << ": " << err(id.error());
      if (id) ssh::disconnect(state, *id);
    } else {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(err(id.error()), c.error) << c.name;
      // No error text may contain the passphrase.
      EXPECT_EQ(err(id.error()).find("secret phrase"), std::string::npos);
    }
  }
}

TEST_F(ConnectTest, AServerThatEndsTheSessionInAuthenticationEndsTheConnectAtOnce) {
  // sshd gives up on a client after MaxAuthTries refused attempts: it says
  // goodbye instead of refusing the last one. The connect ends on that
  // goodbye, not on a time limit.
  state.timeouts.inactivity = 15s;
  test::TempDir keys;
  const std::string stranger = test::generate_key_pair(keys.path() / "stranger", "ed25519");
  struct Case {
    std::string name;
    int max_tries;
    bool identity;  // else the password, then keyboard-interactive
    std::string error;
  };
  const std::vector<Case> cases = {
      // The goodbye comes in answer to the password.
      {"password", 1, false, "authentication failed for vlmtest@"},
      // The password is refused, the goodbye answers keyboard-interactive.
      {"keyboard-interactive", 2, false, "authentication failed for vlmtest@"},
      {"public key", 1, true, "publickey auth: Received SSH_MSG_DISCONNECT: 2:Too many authentication failures"},
  };
  for (const auto& c : cases) {
    sshd.reset();
    // A fresh sshd for each case, with its own MaxAuthTries.
    sshd = test::Sshd::start({.ipv6 = false, .extra_config = {"MaxAuthTries " + std::to_string(c.max_tries)}});
    ASSERT_TRUE(sshd);
    // Each new sshd is trusted again, and the list is cleared at the end of the case.
    trust_sshd();
    auto [host, vault] = c.identity ? test::sshd_identity_host(*sshd, stranger)
                                    : std::pair{test::sshd_host(*sshd), vault::Vault{}};
    if (!c.identity) host.password = "wrong";
    const auto started = std::chrono::steady_clock::now();
    auto id = connect(host, vault);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(id) << c.name;
    // Only the password-based messages end with the address.
    const std::string expected = c.identity ? c.error : c.error + address();
    EXPECT_EQ(err(id.error()), expected) << c.name;
    EXPECT_LT(took, 5s) << c.name;
    EXPECT_TRUE(state.conns.empty()) << c.name;
    EXPECT_TRUE(state.connecting.empty()) << c.name;
    EXPECT_TRUE(sshd->await_log("Too many authentication failures")) << c.name << ": " << sshd->log_text();
    known.hosts.clear();
  }
}

TEST_F(ConnectTest, IdentityWithoutKeySendsNoCredential) {
  trust_sshd();
  auto [host, vault] = test::sshd_identity_host(*sshd, "unused");
  // The identity keeps its other fields but loses its key.
  vault.identities[0].privateKey.reset();
  // A named id, a missing id and no id all end in the same refusal.
  for (auto identity_id : {std::optional<std::string>("identity-1"), std::optional<std::string>("missing"),
                           std::optional<std::string>()}) {
    host.identityId = identity_id;
    auto id = connect(host, vault);
    ASSERT_FALSE(id);
    EXPECT_EQ(err(id.error()), "identity has no private key");
  }
  // Nothing reached authentication, so sshd logs no failed attempt.
  EXPECT_EQ(sshd->log_text().find("Failed"), std::string::npos);
}

// The resolver and libssh read these up to a NUL: "127.0.0.1\0.example.org"
// reached 127.0.0.1 (and its key was stored under the name with the NUL),
// "vlmtest\0x" logged in as vlmtest, the password "{password}\0x" logged in
// with the password, and the passphrase "pp\0zzz" opened a key whose
// passphrase is "pp". Refused before anything is sent.
TEST_F(ConnectTest, ANulInANameOrASecretIsRefusedBeforeConnecting) {
  using namespace std::string_literals;
  events.on_event = [&](const RecordedEvent& event) {
    // Any question would be accepted, so no emitted question at the end proves every case stopped
    // before the handshake.
    if (event.name == "ssh:hostkey") ssh::confirm_hostkey(state, event.payload["connId"], true);
  };
  // The `s` literal keeps the embedded NUL, which a plain C string would end at.
  const std::string cut_password = sshd->password() + "\0x"s;
  test::TempDir keys;
  const std::string key_with_pp = test::generate_key_pair(keys.path() / "pp", "ed25519", "pp");
  sshd->authorize_key(test::read_text(keys.path() / "pp.pub"));

  auto [by_identity, identity_user] = test::sshd_identity_host(*sshd, sshd->client_private_key());
  // With an empty host user name, the identity's user name is the one checked.
  by_identity.username = "";
  identity_user.identities[0].username = "vlmtest\0x"s;
  vault::Host named = test::sshd_host(*sshd);
  named.hostname = "127.0.0.1\0.example.org"s;
  vault::Host user = test::sshd_host(*sshd);
  user.username = "vlmtest\0x"s;
  vault::Host with_password = test::sshd_host(*sshd);
  with_password.password = cut_password;
  // A host without a password of its own signs in with its identity's.
  auto [by_identity_password, identity_password] = test::sshd_identity_host(*sshd, sshd->client_private_key());
  // The host has no password of its own, so the identity's password is the one checked.
  by_identity_password.authKind = "password";
  identity_password.identities[0].password = cut_password;
  auto [by_key, key_passphrase] = test::sshd_identity_host(*sshd, key_with_pp, "pp\0zzz"s);
  const struct {
    std::string name;
    vault::Host host;
    vault::Vault vault;
    std::string error;
  } cases[] = {
      {"host name", named, {}, "`hostname` contains a NUL character"},
      {"user name", user, {}, "`username` contains a NUL character"},
      {"the saved identity's user name", by_identity, identity_user, "`username` contains a NUL character"},
      {"password", with_password, {}, "`password` contains a NUL character"},
      {"the saved identity's password", by_identity_password, identity_password,
       "`password` contains a NUL character"},
      {"the key's passphrase", by_key, key_passphrase, "`passphrase` contains a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = connect(c.host, c.vault);
    // Prints "connected" on success, so an unexpected connect shows up in the failure message.
    EXPECT_EQ(id ? "connected" : err(id.error()), c.error);
    if (id) ssh::disconnect(state, *id);
  }
  EXPECT_TRUE(events.all("ssh:hostkey").empty());
  EXPECT_TRUE(known.hosts.empty());
  EXPECT_TRUE(state.conns.empty());
}

TEST_F(ConnectTest, KeyboardInteractiveWhenPasswordIsOff) {
  sshd.reset();
  // With passwords off, the same host settings must still succeed through keyboard-interactive.
  sshd = test::Sshd::start({.ipv6 = false, .extra_config = {"PasswordAuthentication no"}});
  ASSERT_TRUE(sshd);
  trust_sshd();
  auto id = connect(test::sshd_host(*sshd));
  ASSERT_TRUE(id) << err(id.error());
  EXPECT_TRUE(sshd->await_log("Accepted keyboard-interactive/pam")) << sshd->log_text();
  ssh::disconnect(state, *id);
}

TEST(ConnectIpv6, LoopbackWithoutBrackets) {
  test::TempHome home;
  VLM_START_SSHD(sshd, test::SshdOptions{.ipv6 = true, .extra_config = {}});
  test::RecordingEmitter events;
  ssh::SshState state;
  test::MemoryKnownHosts known;
  // The key is stored under "::1", the name used to connect.
  known.hosts.push_back(test::sshd_known_host(*sshd, "::1"));
  vault::Host host = test::sshd_host(*sshd);
  host.hostname = "::1";
  auto id = ssh::connect(ssh::ConnectContext{events, state, known.store()}, host, {});
  ASSERT_TRUE(id) << err(id.error());
  const auto logged = events.await("app:log");
  // The address is printed as host:port with no brackets around the IPv6 literal.
  EXPECT_EQ(logged->payload["text"], "Connected to ::1:" + std::to_string(sshd->port()));
  EXPECT_TRUE(sshd->await_log("Accepted password for vlmtest from ::1"));
  ssh::disconnect(state, *id);
}

}  // namespace
}  // namespace vlm
