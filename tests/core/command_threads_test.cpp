// The asynchronous commands' threads, through the real command table: a lane
// full of commands that wait (connects at their server-key question, writes
// to terminals whose programs do not read) still takes the commands that
// release them, while other requests of that lane wait their turn; local work
// and a connect to a healthy server never wait behind hundreds of requests
// that wait for servers saying nothing; a request that finds no thread is
// answered with the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "common/base64.hpp"
#include "core/dispatcher.hpp"
#include "support/loopback_listener.hpp"
#include "support/no_new_threads.hpp"
#include "support/recording_emitter.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

struct Host {
  test::TempHome home;
  test::RecordingEmitter events;  // before the state: its terminals' readers send here until they end
  AppState state{home.app_config_dir()};
  Dispatcher dispatcher;

  explicit Host(CommandThreads threads) : dispatcher(state, events, command_table(), threads) {}

  // Dispatches; the answer comes later.
  std::shared_future<Reply> start(const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    dispatcher.dispatch(name, std::move(args), [promise](Reply reply) { promise->set_value(std::move(reply)); });
    return promise->get_future().share();
  }
  Reply call(const std::string& name, json args) {
    const std::shared_future<Reply> answer = start(name, std::move(args));
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready) << name;
    return answer.get();
  }
};

bool answered(const std::shared_future<Reply>& answer, std::chrono::milliseconds within) {
  return answer.wait_for(within) == std::future_status::ready;
}

json host_record(const test::Sshd& sshd) {
  return {{"id", "h1"}, {"label", "test"}, {"hostname", sshd.host()}, {"port", sshd.port()},
          {"username", sshd.user()}, {"password", sshd.password()}};
}

json known_host(const test::Sshd& sshd) {
  return {{"host", sshd.host()}, {"port", sshd.port()}, {"keyType", "ssh-ed25519"}, {"key", sshd.host_key()},
          {"fingerprint", sshd.host_key_fingerprint()}};
}

size_t connects_under_way(AppState& state) {
  std::lock_guard lock(state.ssh.conns_mutex);
  return state.ssh.connecting.size();
}

// Beyond the 256 threads that every asynchronous command once shared.
constexpr int kStalled = 300;

// Local work (the vault, known hosts, a key, the import, a local terminal)
// and a connect to the healthy sshd, all sent at once, are each answered
// within seconds.
void expect_local_work_and_a_connect_answered(Host& host, const test::Sshd& sshd) {
  ASSERT_EQ(host.call("knownhost_add", {{"item", known_host(sshd)}}).text, "null");
  const Reply opened = host.call("pty_open", {{"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(opened.ok) << opened.text;
  const json terminal = json::parse(opened.text);
  const struct {
    std::string name;
    json args;
    bool ok;
  } probes[] = {
      {"get_vault", json::object(), true},
      {"save_host", {{"item", {{"id", "probe"}, {"label", "probe"}}}}, true},
      {"delete_group", {{"id", "none"}}, true},
      {"generate_key", {{"kind", "ed25519"}}, true},
      {"import_brenvik", {{"path", (host.home.root() / "missing.json").string()}}, false},
      {"list_known_hosts", json::object(), true},
      {"knownhost_add", {{"item", known_host(sshd)}}, true},
      {"pty_write", {{"id", terminal}, {"data", base64_encode("echo probe\n")}}, true},
      {"pty_resize", {{"id", terminal}, {"cols", 100}, {"rows", 30}}, true},
      {"ssh_connect", {{"host", host_record(sshd)}}, true},
  };
  std::vector<std::shared_future<Reply>> answers;
  for (const auto& probe : probes) answers.push_back(host.start(probe.name, probe.args));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(probes[i].name);
    ASSERT_EQ(answers[i].wait_until(deadline), std::future_status::ready);
    EXPECT_EQ(answers[i].get().ok, probes[i].ok) << answers[i].get().text;
  }
  host.call("ssh_disconnect", {{"connId", json::parse(answers.back().get().text)}});
  EXPECT_EQ(host.call("pty_close", {{"id", terminal}}).text, "null");
}

TEST(CommandThreads, ALaneFullOfConnectsAskingAboutTheServerKeyStillTakesWhatEndsThem) {
  VLM_START_SSHD(sshd);
  Host host(CommandThreads{.connects = 3, .releasing = 2});
  std::vector<std::shared_future<Reply>> connects;
  for (int i = 0; i < 3; ++i) connects.push_back(host.start("ssh_connect", {{"host", host_record(*sshd)}}));
  std::vector<std::string> asked;
  for (int i = 0; i < 3; ++i) {
    const auto question = host.events.await("ssh:hostkey");
    ASSERT_TRUE(question);
    asked.push_back(question->payload["connId"]);
  }
  // The lane is full: a fourth connect waits its turn.
  connects.push_back(host.start("ssh_connect", {{"host", host_record(*sshd)}}));
  EXPECT_FALSE(host.events.await("ssh:hostkey", nullptr, 300ms));

  // The disconnect of a pending connect runs on its own lane and ends it.
  const auto disconnected = host.start("ssh_disconnect", {{"connId", asked[0]}});
  ASSERT_TRUE(answered(disconnected, 5s));
  EXPECT_EQ(disconnected.get().text, "null");
  // Its thread takes the waiting connect.
  const auto fourth = host.events.await("ssh:hostkey");
  ASSERT_TRUE(fourth);

  // The server-key answers are synchronous: they reach a full pool too.
  for (const auto& [conn, accept] : {std::pair{asked[1], true}, std::pair{asked[2], false},
                                     std::pair{fourth->payload["connId"].get<std::string>(), true}}) {
    EXPECT_EQ(host.call("ssh_confirm_hostkey", {{"connId", conn}, {"accept", accept}}).text, "null");
  }
  const std::string address = sshd->host() + ":" + std::to_string(sshd->port());
  std::multiset<std::string> outcomes;
  for (const auto& connect : connects) {
    ASSERT_TRUE(answered(connect, 30s));
    const Reply reply = connect.get();
    outcomes.insert(reply.ok ? "connected" : reply.text);
    if (reply.ok) host.call("ssh_disconnect", {{"connId", json::parse(reply.text)}});
  }
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"connected", "connected",
                                                  "disconnected while connecting to " + address,
                                                  "handshake with " + address + " failed: server key rejected"}));
}

TEST(CommandThreads, LocalWorkAndANewConnectNeverWaitBehindConnectsToASilentServer) {
  VLM_START_SSHD(sshd);
  Host host(CommandThreads{});
  // Never accepted: the system completes the connections, nothing is said.
  const auto [listener, port] = test::loopback_listener(kStalled + 50);
  json silent = host_record(*sshd);
  silent["port"] = port;
  std::vector<std::shared_future<Reply>> stalled;
  for (int i = 0; i < kStalled; ++i) stalled.push_back(host.start("ssh_connect", {{"host", silent}}));
  // All of them wait for the server at once.
  for (int round = 0; round < 200 && connects_under_way(host.state) < kStalled; ++round) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(connects_under_way(host.state), static_cast<size_t>(kStalled));

  expect_local_work_and_a_connect_answered(host, *sshd);
  for (const auto& connect : stalled) EXPECT_FALSE(answered(connect, 0ms));

  // The listener goes: the server resets its connections, and every
  // stalled connect ends.
  ::close(listener);
  for (const auto& connect : stalled) {
    ASSERT_TRUE(answered(connect, 30s));
    EXPECT_FALSE(connect.get().ok);
  }
}

TEST(CommandThreads, LocalWorkAndANewConnectNeverWaitBehindListingsOfAFrozenServer) {
  VLM_START_SSHD(sshd);
  Host host(CommandThreads{});
  ASSERT_EQ(host.call("knownhost_add", {{"item", known_host(*sshd)}}).text, "null");
  const Reply connected = host.call("ssh_connect", {{"host", host_record(*sshd)}});
  ASSERT_TRUE(connected.ok) << connected.text;
  const json conn = json::parse(connected.text);
  ASSERT_TRUE(host.call("sftp_list", {{"connId", conn}, {"path", "."}}).ok);
  // The server answers nothing more on that connection; new connections
  // get sessions of their own, which answer.
  sshd->freeze_sessions(true);
  std::vector<std::shared_future<Reply>> stalled;
  for (int i = 0; i < kStalled; ++i) stalled.push_back(host.start("sftp_list", {{"connId", conn}, {"path", "."}}));

  expect_local_work_and_a_connect_answered(host, *sshd);
  for (const auto& listing : stalled) EXPECT_FALSE(answered(listing, 0ms));

  // Its disconnect answers every listing.
  EXPECT_EQ(host.call("ssh_disconnect", {{"connId", conn}}).text, "null");
  for (const auto& listing : stalled) {
    ASSERT_TRUE(answered(listing, 30s));
    EXPECT_FALSE(listing.get().ok);
  }
  sshd->freeze_sessions(false);
}

TEST(CommandThreads, ALaneFullOfBlockedTerminalWritesStillTakesTheirClose) {
  Host host(CommandThreads{.local = 2, .releasing = 1});
  std::string lines;
  for (int i = 0; i < 100000; ++i) lines += "#\n";
  const std::string flood = base64_encode(lines);
  std::vector<std::string> terminals;
  std::vector<std::shared_future<Reply>> writes;
  for (int i = 0; i < 2; ++i) {
    const Reply opened = host.call("pty_open", {{"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}});
    ASSERT_TRUE(opened.ok) << opened.text;
    terminals.push_back(json::parse(opened.text));
    // The shell runs a program that reads nothing: the flood waits for room.
    ASSERT_TRUE(host.call("pty_write", {{"id", terminals.back()}, {"data", base64_encode("sleep 60\n")}}).ok);
    writes.push_back(host.start("pty_write", {{"id", terminals.back()}, {"data", flood}}));
  }
  const auto waiting = host.start("get_vault", json::object());
  EXPECT_FALSE(answered(writes[0], 500ms));
  EXPECT_FALSE(answered(waiting, 10ms));

  for (size_t i = 0; i < terminals.size(); ++i) {
    const auto closed = host.start("pty_close", {{"id", terminals[i]}});
    ASSERT_TRUE(answered(closed, 10s));
    ASSERT_TRUE(answered(writes[i], 10s));
    EXPECT_FALSE(writes[i].get().ok);
    EXPECT_TRUE(answered(waiting, 10s));
  }
  EXPECT_TRUE(waiting.get().ok) << waiting.get().text;
}

// The system gives no further thread: asynchronous requests, whichever way
// they go, are answered with the reason and run nothing; a synchronous
// command that starts a thread of its own fails the same way; nothing ends
// the process.
TEST(CommandThreads, ARequestThatFindsNoThreadIsAnsweredWithTheReason) {
  Host host(CommandThreads{});
  const std::string cause = "Resource temporarily unavailable (os error 11)";
  const struct {
    std::string name;
    json args;
    std::string refused;
  } cases[] = {
      {"sftp_list", {{"connId", "c"}, {"path", "."}}, "cannot start a thread: " + cause},
      {"ssh_write", {{"chanId", "c"}, {"data", "eA=="}}, "cannot start a thread: " + cause},
      {"ssh_disconnect", {{"connId", "c"}}, "cannot start a thread: " + cause},
      {"pty_open", {{"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}}, "start reader: " + cause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::shared_future<Reply>> answer;
    {
      test::NoNewThreads no_threads;
      answer = host.start(c.name, c.args);
      ASSERT_TRUE(answered(*answer, 0ms));
    }
    EXPECT_FALSE(answer->get().ok);
    EXPECT_EQ(answer->get().text, c.refused);
  }
  // With threads again, the same requests run.
  EXPECT_EQ(host.call("sftp_list", cases[0].args).text, "not connected");
  EXPECT_EQ(host.call("ssh_write", cases[1].args).text, "channel not found");
  const Reply opened = host.call("pty_open", cases[3].args);
  ASSERT_TRUE(opened.ok) << opened.text;
  EXPECT_EQ(host.call("pty_close", {{"id", json::parse(opened.text)}}).text, "null");
}

}  // namespace
}  // namespace vlm
