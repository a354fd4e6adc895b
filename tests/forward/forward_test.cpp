// Local and SOCKS5 forwards over a real sshd, with loopback servers as
// their destinations.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "forward/conn_forwards.hpp"
#include "forward/forwards.hpp"
#include "forward/listener.hpp"
#include "forward/tcp_peers.hpp"
#include "ssh/connection.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;
using test::RecordedEvent;

// Closes a client socket at the end of a scope.
struct Client {
  int fd;
  explicit Client(int descriptor) : fd(descriptor) {}
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
};

// Sends `total` bytes on a client socket from a thread of its own, then ends
// its data. Joined at the end of a scope (after shutting the socket down,
// which frees a send stuck on a peer that stopped reading).
struct Upload {
  Upload(int descriptor, size_t total) : fd(descriptor), thread([this, total] {
    const std::string chunk(64 * 1024, 'u');
    while (sent < total && test::send_all(fd, chunk)) sent += chunk.size();
    ::shutdown(fd, SHUT_WR);
  }) {}
  ~Upload() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
  }
  // Returns once the socket has taken nothing more for a while: the far side
  // stopped reading (or all was sent).
  void await_stall() const {
    for (size_t before = 0, round = 0; round < 100 && (before == 0 || before != sent.load()); ++round) {
      before = sent.load();
      std::this_thread::sleep_for(300ms);
    }
  }

  const int fd;
  std::atomic<size_t> sent{0};
  std::thread thread;
};

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd) GTEST_SKIP() << "no test sshd: " << test::Sshd::unavailable_reason();
    known.hosts.push_back(test::sshd_known_host(*sshd));
    conn_id = connect();
  }
  void TearDown() override {
    for (const auto& id : conns) {
      forward::stop_all_for_conn(fwds, id);
      ssh::disconnect(state, id);
    }
  }

  std::string connect() {
    auto id = ssh::connect(ssh::ConnectContext{events, state, known.store()}, test::sshd_host(*sshd, false), {});
    EXPECT_TRUE(id) << err(id.error());
    conns.push_back(*id);
    return *id;
  }

  static vault::ForwardRule rule(std::string kind, std::optional<uint16_t> target_port = std::nullopt,
                                 uint16_t bind_port = 0) {
    vault::ForwardRule rule;
    rule.id = "rule-" + kind;
    rule.kind = std::move(kind);
    rule.bindAddr = "127.0.0.1";
    rule.bindPort = bind_port;
    if (target_port) {
      rule.targetHost = "127.0.0.1";
      rule.targetPort = *target_port;
    }
    return rule;
  }

  forward::ActiveForward start(const vault::ForwardRule& rule, const std::string& on = {}) {
    auto started = forward::start(events, state, fwds, on.empty() ? conn_id : on, rule);
    EXPECT_TRUE(started) << err(started.error());
    return started ? *started : forward::ActiveForward{};
  }

  // The next "app:log" line that starts with `prefix`.
  std::optional<RecordedEvent> await_log(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    return events.await("app:log", [&](const RecordedEvent& e) {
      return e.payload["text"].get<std::string>().starts_with(prefix);
    }, timeout);
  }
  std::vector<std::string> error_lines() {
    std::vector<std::string> lines;
    for (const auto& e : events.all("app:log")) {
      if (e.payload["level"] == "error") lines.push_back(e.payload["text"]);
    }
    return lines;
  }

  // A SOCKS5 client through `port` to 127.0.0.1:`target`, past the
  // handshake (the replies checked).
  int socks_client(uint16_t port, uint16_t target, int receive_buffer = 0) {
    const int fd = test::connect_loopback(port, receive_buffer);
    EXPECT_TRUE(test::send_all(fd, test::socks5_greeting() + test::socks5_connect_ipv4("127.0.0.1", target)));
    EXPECT_EQ(test::read_exact(fd, 12), std::string(test::kSocks5Choice) + std::string(test::kSocks5Success));
    return fd;
  }

  test::TempHome home;
  std::unique_ptr<test::Sshd> sshd = test::Sshd::start();
  test::RecordingEmitter events;
  ssh::SshState state;
  forward::Forwards fwds;
  test::MemoryKnownHosts known;
  std::vector<std::string> conns;
  std::string conn_id;
  test::LoopbackServer echo_server{test::echo};
};

TEST_F(ForwardTest, LocalForwardCarriesBothWaysOnTheBoundPort) {
  const auto active = start(rule("local", echo_server.port()));
  EXPECT_NE(active.bindPort, 0);
  EXPECT_EQ(active.kind, "local");
  EXPECT_EQ(active.bindAddr, "127.0.0.1");
  EXPECT_EQ(active.connId, conn_id);
  EXPECT_EQ(active.ruleId, "rule-local");
  const auto started = await_log("local forward on ");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->raw, R"({"text":"local forward on 127.0.0.1:)" + std::to_string(active.bindPort) +
                              R"(","level":"info"})");
  EXPECT_EQ(forward::list(fwds), std::vector<forward::ActiveForward>{active});
  EXPECT_EQ(forward::to_json(active).dump(),
            R"({"id":")" + active.id + R"(","ruleId":"rule-local","connId":")" + conn_id +
                R"(","kind":"local","bindAddr":"127.0.0.1","bindPort":)" + std::to_string(active.bindPort) + "}");

  // Two clients at once, 8 MiB each way, checked by their digests.
  const std::string first = test::random_bytes(8 << 20, 1);
  const std::string second = test::random_bytes(3 << 20, 2);
  Client a(test::connect_loopback(active.bindPort));
  Client b(test::connect_loopback(active.bindPort));
  std::string echoed_second;
  std::thread other([&] { echoed_second = test::exchange(b.fd, second); });
  const std::string echoed_first = test::exchange(a.fd, first);
  other.join();
  EXPECT_EQ(test::sha256_hex(echoed_first), test::sha256_hex(first));
  EXPECT_EQ(test::sha256_hex(echoed_second), test::sha256_hex(second));
  EXPECT_EQ(error_lines(), std::vector<std::string>{});
}

TEST_F(ForwardTest, SocksForwardRelaysTheBytesSentWithTheRequest) {
  const auto active = start(rule("dynamic"));
  ASSERT_TRUE(await_log("SOCKS5 forward on 127.0.0.1:" + std::to_string(active.bindPort)));

  // Greeting, request and the first data in one write, before any reply.
  const std::string payload = test::random_bytes(4 << 20, 3);
  Client client(test::connect_loopback(active.bindPort));
  ASSERT_TRUE(test::send_all(client.fd, test::socks5_greeting() +
                                            test::socks5_connect_ipv4("127.0.0.1", echo_server.port()) +
                                            payload.substr(0, 1000)));
  EXPECT_EQ(test::read_exact(client.fd, 12), std::string(test::kSocks5Choice) + std::string(test::kSocks5Success));
  const std::string echoed = test::exchange(client.fd, std::string_view(payload).substr(1000));
  EXPECT_EQ(test::sha256_hex(echoed), test::sha256_hex(payload));

  // A host name, resolved by the server.
  Client named(test::connect_loopback(active.bindPort));
  ASSERT_TRUE(test::send_all(named.fd, test::socks5_greeting() + test::socks5_connect_name("localhost", echo_server.port())));
  EXPECT_EQ(test::read_exact(named.fd, 12), std::string(test::kSocks5Choice) + std::string(test::kSocks5Success));
  EXPECT_EQ(test::exchange(named.fd, "hello by name"), "hello by name");
  EXPECT_EQ(error_lines(), std::vector<std::string>{});
}

TEST_F(ForwardTest, SocksFailuresCloseTheClientAndSayWhy) {
  const auto active = start(rule("dynamic"));
  const uint16_t closed = test::closed_port();
  const std::string greeting = test::socks5_greeting();
  struct Case {
    const char* name;
    std::string sent;
    std::string replies;  // everything the client receives before the end
    std::string logged;   // after "forward {id}: "
  };
  const std::vector<Case> cases = {
      {"SOCKS4 client", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), "", "not SOCKS5 (ver 4)"},
      {"only username/password", std::string("\x05\x01\x02", 3), "\x05\xFF", "SOCKS5: client requires auth"},
      {"no method", std::string("\x05\x00", 2), "\x05\xFF", "SOCKS5: client requires auth"},
      {"BIND", greeting + std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10), std::string(test::kSocks5Choice),
       "SOCKS5: unsupported command 2"},
      {"address type 5", greeting + std::string("\x05\x01\x00\x05", 4), std::string(test::kSocks5Choice),
       "SOCKS5: bad atyp 5"},
      {"host name not UTF-8", greeting + std::string("\x05\x01\x00\x03\x02\xff\xfe\x00\x50", 9),
       std::string(test::kSocks5Choice), "SOCKS5: bad domain"},
      // The channel open is refused: no success reply, just the end.
      {"refused destination", greeting + test::socks5_connect_ipv4("127.0.0.1", closed),
       std::string(test::kSocks5Choice), "open direct-tcpip channel: "},
      {"empty host name", greeting + test::socks5_connect_name("", echo_server.port()),
       std::string(test::kSocks5Choice), "open direct-tcpip channel: "},
      {"closes before anything", "", "", "client closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(test::connect_loopback(active.bindPort));
    if (c.sent.empty()) {
      ::shutdown(client.fd, SHUT_WR);
    } else {
      ASSERT_TRUE(test::send_all(client.fd, c.sent));
    }
    EXPECT_EQ(test::read_to_end(client.fd), c.replies);
    EXPECT_TRUE(await_log("forward " + active.id + ": " + c.logged)) << testing::PrintToString(error_lines());
  }
  EXPECT_EQ(echo_server.connections(), 0);
}

TEST_F(ForwardTest, StoppingEndsTheListenerWhileARelayGoesOn) {
  const auto active = start(rule("local", echo_server.port()));
  Client running(test::connect_loopback(active.bindPort));
  ASSERT_TRUE(test::send_all(running.fd, "before"));
  EXPECT_EQ(test::read_exact(running.fd, 6), "before");

  EXPECT_TRUE(forward::stop(fwds, active.id));
  EXPECT_FALSE(forward::stop(fwds, active.id));
  EXPECT_TRUE(forward::list(fwds).empty());
  // The listener closes on the loop, a moment later.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    const int fd = test::connect_loopback(active.bindPort);
    refused = fd < 0 && errno == ECONNREFUSED;
    if (fd >= 0) ::close(fd);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);

  const std::string payload = test::random_bytes(1 << 20, 4);
  EXPECT_EQ(test::sha256_hex(test::exchange(running.fd, payload)), test::sha256_hex(payload));
}

TEST_F(ForwardTest, DisconnectEndsTheConnectionsForwardsOnly) {
  const std::string other_conn = connect();
  const auto local = start(rule("local", echo_server.port()));
  const auto socks = start(rule("dynamic"));
  const auto other = start(rule("local", echo_server.port()), other_conn);
  Client relayed(test::connect_loopback(local.bindPort));
  ASSERT_TRUE(test::send_all(relayed.fd, "x"));
  EXPECT_EQ(test::read_exact(relayed.fd, 1), "x");
  Client socks_relayed(socks_client(socks.bindPort, echo_server.port()));

  // What ssh_disconnect does.
  forward::stop_all_for_conn(fwds, conn_id);
  ssh::disconnect(state, conn_id);

  EXPECT_EQ(forward::list(fwds), std::vector<forward::ActiveForward>{other});
  EXPECT_TRUE(test::ends_without_data(relayed.fd));
  EXPECT_TRUE(test::ends_without_data(socks_relayed.fd));
  for (const uint16_t port : {local.bindPort, socks.bindPort}) {
    EXPECT_LT(test::connect_loopback(port), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  Client still(test::connect_loopback(other.bindPort));
  EXPECT_EQ(test::exchange(still.fd, "other connection"), "other connection");
}

TEST_F(ForwardTest, AfterTheServerEndsTheSessionNewClientsFailAtTheChannelOpen) {
  const auto local = start(rule("local", echo_server.port()));
  const auto socks = start(rule("dynamic"));
  sshd->kill_sessions();
  ASSERT_TRUE(events.await("ssh:connclosed"));

  Client client(test::connect_loopback(local.bindPort));
  ASSERT_GE(client.fd, 0);
  EXPECT_TRUE(test::ends_without_data(client.fd));
  EXPECT_TRUE(await_log("forward " + local.id + ": open direct-tcpip channel: "));

  // SOCKS5: the method choice, then no success reply.
  Client socks_client(test::connect_loopback(socks.bindPort));
  ASSERT_TRUE(test::send_all(socks_client.fd, test::socks5_greeting() + test::socks5_connect_ipv4("127.0.0.1", 9)));
  EXPECT_EQ(test::read_to_end(socks_client.fd), test::kSocks5Choice);
  EXPECT_TRUE(await_log("forward " + socks.id + ": open direct-tcpip channel: "));
  EXPECT_EQ(forward::list(fwds).size(), 2u);
}

// The destination sends its answer and then resets its connection while the
// client still uploads (the destination reads nothing, so the upload waits
// for the server's window): the server closes the channel, and the client
// gets the whole answer and then its end of data. The rest of its upload is
// dropped, logged once.
TEST_F(ForwardTest, AChannelTheServerClosesStillHandsTheClientEveryByte) {
  const std::string answer = test::random_bytes(800'000, 6);
  for (const bool socks : {false, true}) {
    SCOPED_TRACE(socks ? "SOCKS5" : "local");
    std::promise<void> reset;
    test::LoopbackServer destination([&answer, reset_now = reset.get_future().share()](int fd) {
      if (!test::send_all(fd, answer)) return;
      // All of it taken by the server first: the reset drops what is unsent.
      int unsent = 1;
      while (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) std::this_thread::sleep_for(5ms);
      reset_now.wait_for(30s);
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }, {.receive_buffer = 64 * 1024});
    const auto active = start(rule(socks ? "dynamic" : "local", destination.port()));
    // A 4 KiB receive buffer: nearly all of the answer waits in the relay.
    Client client(socks ? socks_client(active.bindPort, destination.port(), 4096)
                        : test::connect_loopback(active.bindPort, 4096));
    // 32 MiB: far more than the destination's buffer, the server's window
    // and the relay's queue take.
    Upload upload(client.fd, 32 << 20);
    upload.await_stall();
    reset.set_value();
    const std::string received = test::read_to_end(client.fd, 30s);
    EXPECT_EQ(received.size(), answer.size());
    EXPECT_EQ(test::sha256_hex(received), test::sha256_hex(answer));
    EXPECT_TRUE(test::ends_without_data(client.fd, 1s));
    EXPECT_EQ(error_lines(), std::vector<std::string>{"forward " + active.id + ": channel closed"});
    events.clear();
  }
}

// A slow reader slows the sender on the other side, in both directions:
// while one side takes nothing, the other gets only a bounded amount
// (socket buffers, the SSH windows, a chunk per relay) ahead.
TEST_F(ForwardTest, ASlowSideSlowsTheOther) {
  constexpr size_t kTotal = 32 << 20;
  constexpr size_t kAheadAtMost = 12 << 20;
  const int small_buffer = 64 * 1024;
  const std::string data = test::random_bytes(kTotal, 5);

  // Server to client: the destination sends all it can; the client waits.
  std::atomic<size_t> sent{0};
  test::LoopbackServer source([&](int fd) {
    for (size_t at = 0; at < data.size(); at += 64 * 1024) {
      if (!test::send_all(fd, std::string_view(data).substr(at, 64 * 1024))) return;
      sent += std::min<size_t>(64 * 1024, data.size() - at);
    }
    ::shutdown(fd, SHUT_WR);
  }, {.send_buffer = small_buffer});
  const auto down = start(rule("local", source.port()));
  Client reader(test::connect_loopback(down.bindPort, small_buffer));
  std::this_thread::sleep_for(1s);
  EXPECT_LT(sent.load(), kAheadAtMost);
  EXPECT_EQ(test::sha256_hex(test::read_to_end(reader.fd, 30s)), test::sha256_hex(data));

  // Client to server: the destination does not read until told.
  std::atomic<bool> drain{false};
  std::promise<std::string> sunk;  // what the destination read, once it has read it all
  test::LoopbackServer sink([&](int fd) {
    while (!drain) std::this_thread::sleep_for(10ms);
    sunk.set_value(test::read_to_end(fd, 30s));
  }, {.receive_buffer = small_buffer});
  const auto up = start(rule("local", sink.port()));
  Client writer(test::connect_loopback(up.bindPort, 0, small_buffer));
  std::atomic<size_t> written{0};
  std::thread feeding([&] {
    for (size_t at = 0; at < data.size(); at += 64 * 1024) {
      if (!test::send_all(writer.fd, std::string_view(data).substr(at, 64 * 1024))) return;
      written += std::min<size_t>(64 * 1024, data.size() - at);
    }
    ::shutdown(writer.fd, SHUT_WR);
  });
  std::this_thread::sleep_for(1s);
  EXPECT_LT(written.load(), kAheadAtMost);
  drain = true;
  feeding.join();
  auto sunk_data = sunk.get_future();
  ASSERT_EQ(sunk_data.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(test::sha256_hex(sunk_data.get()), test::sha256_hex(data));
  EXPECT_EQ(error_lines(), std::vector<std::string>{});
}

TEST_F(ForwardTest, AcceptWaitsOutARunOfMissingDescriptors) {
  const auto active = start(rule("local", echo_server.port()));
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  // Use up every descriptor the process may have.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit lowered = saved;
  lowered.rlim_cur = open_now + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(active.bindPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto logged = await_log("forward " + active.id + ": accept: ");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->payload["text"], "forward " + active.id + ": accept: Too many open files (os error 24)");
  EXPECT_EQ(logged->payload["level"], "error");
  std::this_thread::sleep_for(forward::Listener::kRetryDelay * 4);
  EXPECT_FALSE(await_log("forward " + active.id + ": accept: ", 0ms));  // once per run

  for (const int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(test::exchange(client, "served after all"), "served after all");
  ::close(client);
}

TEST_F(ForwardTest, StartFailuresLeaveNothingBehind) {
  EXPECT_EQ(err(forward::start(events, state, fwds, "no-such-connection", rule("local", 1)).error()), "not connected");

  // The resolver and the channel open read these up to a NUL: such rules
  // bound 127.0.0.1 and relayed to it.
  using namespace std::string_literals;
  vault::ForwardRule bad_bind = rule("dynamic");
  bad_bind.bindAddr = "127.0.0.1\0.example.org"s;
  vault::ForwardRule bad_target = rule("local", echo_server.port());
  bad_target.targetHost = "127.0.0.1\0.example.org"s;
  const std::pair<vault::ForwardRule, std::string> refused[] = {
      {bad_bind, "`bindAddr` contains a NUL character"},
      {bad_target, "`targetHost` contains a NUL character"},
  };
  for (const auto& [bad, error] : refused) {
    EXPECT_EQ(err(forward::start(events, state, fwds, conn_id, bad).error()), error);
  }
  EXPECT_TRUE(forward::list(fwds).empty());
  EXPECT_FALSE(await_log("SOCKS5 forward on ", 0ms));
  EXPECT_FALSE(await_log("local forward on ", 0ms));

  const auto first = start(rule("local", echo_server.port()));
  const auto again = forward::start(events, state, fwds, conn_id, rule("local", echo_server.port(), first.bindPort));
  ASSERT_FALSE(again);
  EXPECT_EQ(err(again.error()),
            "bind 127.0.0.1:" + std::to_string(first.bindPort) + ": Address already in use (os error 98)");
  EXPECT_EQ(forward::list(fwds).size(), 1u);

  // A name binds its first address and stays as written.
  vault::ForwardRule named = rule("local");
  named.bindAddr = "localhost";
  const auto by_name = start(named);
  EXPECT_EQ(by_name.bindAddr, "localhost");
  EXPECT_TRUE(await_log("local forward on localhost:" + std::to_string(by_name.bindPort)));

  // A kind that is not exactly "dynamic" is a local forward; without a
  // target each client asks the server for the empty host and port 0.
  const auto untargeted = start(rule("Dynamic"));
  EXPECT_TRUE(await_log("local forward on 127.0.0.1:" + std::to_string(untargeted.bindPort)));
  Client client(test::connect_loopback(untargeted.bindPort));
  EXPECT_TRUE(test::ends_without_data(client.fd));
  EXPECT_TRUE(await_log("forward " + untargeted.id + ": open direct-tcpip channel: "));
}

// A libssh server sends nothing after authentication and refuses every
// direct-tcpip channel: its refusal is the first packet the connection's
// loop receives, and must still be heard.
TEST(ForwardOnAQuietConnection, TheFirstPacketAnswersTheChannelOpen) {
  test::TempHome home;
  test::ScriptedServer server;
  test::RecordingEmitter events;
  ssh::SshState state;
  test::MemoryKnownHosts known;
  // No keepalive replies to wake the loop instead.
  const vault::Host host = test::scripted_host(server, known, false);
  const auto conn_id = ssh::connect(ssh::ConnectContext{events, state, known.store()}, host, {});
  ASSERT_TRUE(conn_id) << err(conn_id.error());

  forward::Forwards fwds;
  vault::ForwardRule rule;
  rule.id = "quiet";
  rule.bindAddr = "127.0.0.1";
  rule.targetHost = "127.0.0.1";
  rule.targetPort = 9;
  const auto active = forward::start(events, state, fwds, *conn_id, rule);
  ASSERT_TRUE(active) << err(active.error());
  Client client(test::connect_loopback(active->bindPort));
  EXPECT_TRUE(test::ends_without_data(client.fd, 5s));
  EXPECT_TRUE(events.await("app:log", [&](const RecordedEvent& e) {
    return e.payload["text"].get<std::string>().starts_with("forward " + active->id + ": open direct-tcpip channel: ");
  }, 5s));
  forward::stop_all_for_conn(fwds, *conn_id);
  ssh::disconnect(state, *conn_id);
}

// The server sends through a direct-tcpip channel and drops the TCP
// connection right after (no end of data, no close, no goodbye): every byte
// reaches the local client, and then its end of data, whatever the client
// does meanwhile: it reads as the bytes come, or only once the connection is
// gone; it sends a request after the drop (a pipelining client); or its
// upload waits for the server's window (the server reads none of it) when
// the connection goes. A SOCKS5 client gets its success reply first.
TEST(ForwardOnADyingConnection, TheLastBytesReachTheClientBeforeItsSocketCloses) {
  const std::string sent = test::random_bytes(1'500'000, 3);
  enum class Doing { ReadingAtOnce, Silent, SendingAfterTheDrop, Uploading };
  struct Case {
    const char* client;
    bool socks;
    Doing doing;
  };
  const Case cases[] = {
      {"a client reading", false, Doing::ReadingAtOnce},
      {"a client reading late", false, Doing::Silent},
      {"a SOCKS5 client reading late", true, Doing::Silent},
      {"a client sending after the drop", false, Doing::SendingAfterTheDrop},
      {"a SOCKS5 client sending after the drop", true, Doing::SendingAfterTheDrop},
      {"a client whose upload waits", false, Doing::Uploading},
      {"a SOCKS5 client whose upload waits", true, Doing::Uploading},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    test::TempHome home;
    test::ScriptedServerOptions options;
    options.send_then_drop = sent;
    // An uploading client's drop waits until the upload has stalled.
    std::promise<void> drop;
    if (c.doing == Doing::Uploading) {
      options.before_drop = [drop_now = drop.get_future().share()] { drop_now.wait_for(30s); };
    }
    test::ScriptedServer server(options);
    test::RecordingEmitter events;
    ssh::SshState state;
    test::MemoryKnownHosts known;
    const vault::Host host = test::scripted_host(server, known, false);
    const auto conn_id = ssh::connect(ssh::ConnectContext{events, state, known.store()}, host, {});
    ASSERT_TRUE(conn_id) << err(conn_id.error());
    forward::Forwards fwds;
    // The connection ends before `events` does, whatever fails.
    struct Ending {
      forward::Forwards& fwds;
      ssh::SshState& state;
      const std::string& id;
      ~Ending() {
        forward::stop_all_for_conn(fwds, id);
        ssh::disconnect(state, id);
      }
    } ending{fwds, state, *conn_id};

    vault::ForwardRule rule;
    rule.id = "dying";
    rule.kind = c.socks ? "dynamic" : "local";
    rule.bindAddr = "127.0.0.1";
    if (!c.socks) {
      rule.targetHost = "127.0.0.1";
      rule.targetPort = 9;
    }
    const auto active = forward::start(events, state, fwds, *conn_id, rule);
    ASSERT_TRUE(active) << err(active.error());
    // A 4 KiB receive buffer: nearly all of it waits in the relay.
    Client client(test::connect_loopback(active->bindPort, 4096));
    std::string expected = sent;
    if (c.socks) {
      ASSERT_TRUE(test::send_all(client.fd, test::socks5_greeting() + test::socks5_connect_ipv4("127.0.0.1", 9)));
      expected = std::string(test::kSocks5Choice) + std::string(test::kSocks5Success) + sent;
    }
    std::optional<Upload> upload;
    if (c.doing == Doing::Uploading) {
      // 4 MiB: more than the server's window grows to while it reads none.
      upload.emplace(client.fd, 4 << 20);
      upload->await_stall();
      drop.set_value();
    }
    if (c.doing != Doing::ReadingAtOnce) {
      ASSERT_TRUE(events.await("ssh:connclosed", nullptr, 30s));
    }
    if (c.doing == Doing::SendingAfterTheDrop) {
      ASSERT_TRUE(test::send_all(client.fd, "GET /next HTTP/1.1\r\n\r\n"));
    }
    const std::string received = test::read_to_end(client.fd, 30s);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_EQ(test::sha256_hex(received), test::sha256_hex(expected));
    EXPECT_TRUE(test::ends_without_data(client.fd, 1s));
  }
}

}  // namespace
}  // namespace vlm
