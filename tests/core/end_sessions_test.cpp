// Ending every session at once, through the real command table against the
// test sshd and real local shells.
#include "core/end_sessions.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "core/dispatcher.hpp"
#include "forward/tcp_peers.hpp"
#include "support/recording_emitter.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// end_all_sessions appends this text after ": " in each log line it writes, as the checks below
// expect.
constexpr std::string_view kReason = "the page was loaded again";

struct Host {
  test::TempHome home;
  AppState state{home.app_config_dir()};
  test::RecordingEmitter events;
  Dispatcher dispatcher;

  // dispatcher is initialised last, from the members above. The default CommandThreads is used
  // unless a test passes its own.
  explicit Host(CommandThreads threads = {}) : dispatcher(state, events, command_table(), threads) {}

  // Dispatches; the answer comes later.
  std::future<Reply> start(const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    // The promise is set on the dispatcher's answer; a second answer would make set_value throw.
    dispatcher.dispatch(name, std::move(args), [promise](Reply reply) { promise->set_value(std::move(reply)); });
    return promise->get_future();
  }
  Reply call(const std::string& name, json args) {
    auto future = start(name, std::move(args));
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready) << name;
    return future.get();
  }
  // A successful reply carries its value as JSON text, so it is parsed here; callers convert it,
  // as with the string ids below.
  json value(const std::string& name, json args) {
    const Reply reply = call(name, std::move(args));
    EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
    return json::parse(reply.text);
  }
  // Collects the text of every recorded app:log event, in the order they were recorded.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    for (const auto& event : events.all("app:log")) lines.push_back(event.payload["text"]);
    return lines;
  }
};

json host_record(const test::Sshd& sshd) {
  return {{"id", "h1"}, {"label", "test"}, {"hostname", sshd.host()}, {"port", sshd.port()},
          {"username", sshd.user()}, {"password", sshd.password()}};
}

json known_host(const test::Sshd& sshd) {
  return {{"host", sshd.host()}, {"port", sshd.port()}, {"keyType", "ssh-ed25519"}, {"key", sshd.host_key()},
          {"fingerprint", sshd.host_key_fingerprint()}};
}

// Signal 0 sends nothing and only checks the process; only ESRCH counts as gone, so errors such as
// EPERM read as still present.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

template <class Test>
bool eventually(Test test, std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!test()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(EndAllSessions, EndsConnectionsShellsForwardsSftpAndLocalTerminals) {
  VLM_START_SSHD(sshd);
  Host host;
  test::LoopbackServer echo_server(test::echo);
  // The server's key is known beforehand, so this connect is not held up by a server-key question,
  // unlike the later tests that answer ssh:hostkey.
  ASSERT_TRUE(host.call("knownhost_add", {{"item", known_host(*sshd)}}).ok);
  const std::string conn = host.value("ssh_connect", {{"host", host_record(*sshd)}});
  const std::string chan = host.value("ssh_shell", {{"connId", conn}, {"cols", 80}, {"rows", 24}});
  EXPECT_TRUE(host.call("sftp_canonicalize", {{"connId", conn}, {"path", "."}}).ok);
  // bindPort 0 lets the system choose a port; the chosen port is read back from forward_start's
  // reply.
  const json rule = {{"id", "r1"}, {"kind", "local"}, {"bindAddr", "127.0.0.1"}, {"bindPort", 0},
                     {"targetHost", "127.0.0.1"}, {"targetPort", echo_server.port()}};
  const uint16_t port = host.value("forward_start", {{"connId", conn}, {"rule", rule}})["bindPort"];
  const int relayed = test::connect_loopback(port);
  ASSERT_GE(relayed, 0);
  EXPECT_EQ(test::exchange(relayed, "through the forward"), "through the forward");
  const std::string pty = host.value("pty_open", {{"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}});
  // A program that ignores the hang-up is still ended (after the grace).
  const std::string stubborn = host.value("pty_open", {{"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}});
  // Input goes to the second shell, and the test waits for ready in its output, so the program
  // runs before everything is ended.
  ASSERT_TRUE(host.call("pty_write", {{"id", stubborn}, {"data", "dHJhcCAnJyBIVVA7IGVjaG8gcmUnJ2FkeQo="}}).ok);
  ASSERT_TRUE(host.events.await_output(stubborn, "ready"));
  // Exactly one server-side session process exists before the end, and it must be gone afterwards.
  ASSERT_EQ(sshd->session_pids().size(), 1u);

  const auto started = std::chrono::steady_clock::now();
  end_all_sessions(host.state, host.events, kReason);
  // Even with the stubborn program, ending has to finish within 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  const std::string address = sshd->host() + ":" + std::to_string(sshd->port());
  const auto lines = host.log_lines();
  ASSERT_GE(lines.size(), 5u);
  // The last four log lines are the connection, the forward and then the two local terminals.
  EXPECT_EQ(std::vector(lines.end() - 4, lines.end() - 2),
            (std::vector<std::string>{"Closed the connection to " + address + ": the page was loaded again",
                                      "Stopped the local forward on 127.0.0.1:" + std::to_string(port) +
                                          ": the page was loaded again"}));
  std::vector<pid_t> pids;
  for (auto line = lines.end() - 2; line != lines.end(); ++line) {
    SCOPED_TRACE(*line);
    EXPECT_TRUE(line->starts_with("Closed the local terminal (process "));
    EXPECT_TRUE(line->ends_with("): the page was loaded again"));
    // The pid follows "process " (8 characters), and stoi stops at the closing parenthesis.
    pids.push_back(std::stoi(line->substr(line->find("process ") + 8)));
  }
  for (const pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
  for (const auto& event : host.events.all("app:log")) EXPECT_EQ(event.payload["level"], "info");

  // Nothing is left: not in the registries, not at the server, not on the port.
  EXPECT_EQ(host.value("forward_active", json::object()), json::array());
  // After the end, each session is unusable: the channel and sftp commands fail, the relayed
  // socket ends without data and the port refuses connections.
  EXPECT_EQ(host.call("ssh_write", {{"chanId", chan}, {"data", "eA=="}}).text, "channel not found");
  EXPECT_EQ(host.call("sftp_canonicalize", {{"connId", conn}, {"path", "."}}).text, "not connected");
  EXPECT_TRUE(host.events.wait_for_closed(pty, 5s));
  EXPECT_TRUE(host.events.wait_for_closed(stubborn, 5s));
  EXPECT_TRUE(eventually([&] { return sshd->session_pids().empty(); }));
  EXPECT_TRUE(test::ends_without_data(relayed));
  ::close(relayed);
  EXPECT_LT(test::connect_loopback(port), 0);

  // Ending again finds nothing.
  const size_t logged = host.log_lines().size();
  end_all_sessions(host.state, host.events, kReason);
  EXPECT_EQ(host.log_lines().size(), logged);
}

// A connection still being made when every session is ended is not left
// behind, whatever it waits for: the user's server-key answer, or a server
// that takes 30 s to check the password. It answers at once, as it does
// when it is disconnected.
TEST(EndAllSessions, ConnectionsBeingMadeEndAtOnce) {
  test::SshdOptions slow;
  // The server takes 30 s to check a password, so finishing within 10 s shows the connect was cut
  // short, not waited out.
  slow.password_check_delay = 30s;
  VLM_START_SSHD(sshd, slow);
  const std::string address = sshd->host() + ":" + std::to_string(sshd->port());
  // First the end happens inside the event handler while the key question is open; then the key is
  // accepted and the end comes once the server starts checking the password.
  for (const bool in_login : {false, true}) {
    SCOPED_TRACE(in_login ? "ended in the login" : "ended while asking");
    Host host;
    std::thread ending;
    host.events.on_event = [&](const test::RecordedEvent& event) {
      if (event.name != "ssh:hostkey") return;
      if (!in_login) return end_all_sessions(host.state, host.events, kReason);
      host.state.ssh.pending_hostkeys->answer(event.payload["connId"], true);
      // The second round ends from its own thread, which waits for the password check and is
      // joined after the reply, since it captures locals by reference.
      ending = std::thread([&] {
        EXPECT_TRUE(sshd->await_password_check());
        end_all_sessions(host.state, host.events, kReason);
      });
    };
    const auto started = std::chrono::steady_clock::now();
    const Reply reply = host.call("ssh_connect", {{"host", host_record(*sshd)}});
    if (ending.joinable()) ending.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "disconnected while connecting to " + address);
    // Neither the made nor the being-made registry keeps the connection.
    EXPECT_TRUE(host.state.ssh.conns.empty());
    EXPECT_TRUE(host.state.ssh.connecting.empty());
  }
}

// A connect asked for before every session was ended but started after it
// (it waited for a command thread) is ended as soon as it is made.
TEST(EndAllSessions, AConnectAskedForBeforeTheEndIsEndedOnceMade) {
  VLM_START_SSHD(sshd);
  // With one command thread, the second connect cannot start until the first is done.
  Host host(CommandThreads{1, 1});
  auto first = host.start("ssh_connect", {{"host", host_record(*sshd)}});
  const auto asked = host.events.await("ssh:hostkey");
  ASSERT_TRUE(asked);
  // The one command thread waits for the user: this one waits its turn.
  auto second = host.start("ssh_connect", {{"host", host_record(*sshd)}});
  // The handler is set only after the first question was seen, so only the second connect's key is
  // accepted.
  host.events.on_event = [&](const test::RecordedEvent& event) {
    if (event.name == "ssh:hostkey") host.state.ssh.pending_hostkeys->answer(event.payload["connId"], true);
  };
  // The end comes while the first connect waits on its question and the second has not started.
  end_all_sessions(host.state, host.events, kReason);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get().text, "disconnected while connecting to " + sshd->host() + ":" + std::to_string(sshd->port()));
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  const Reply made = second.get();
  EXPECT_FALSE(made.ok);
  // The second connect is made after the end, then closed and answered with this text.
  EXPECT_EQ(made.text, "connection closed: every session was ended meanwhile");
  EXPECT_TRUE(host.state.ssh.conns.empty());
  EXPECT_TRUE(eventually([&] { return sshd->session_pids().empty(); }));
}

}  // namespace
}  // namespace vlm
