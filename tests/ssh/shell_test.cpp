// Shells over a real sshd, and the end of a connection on either side.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "ssh/connection.hpp"
#include "ssh/shell.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd) GTEST_SKIP() << "no test sshd: " << test::Sshd::unavailable_reason();
    known.hosts.push_back(test::sshd_known_host(*sshd));
  }
  std::string connect(bool keepalive = true) {
    auto id = ssh::connect(ssh::ConnectContext{events, state, known.store()}, test::sshd_host(*sshd, keepalive), {});
    EXPECT_TRUE(id) << err(id.error());
    return id ? *id : "";
  }
  std::string shell(const std::string& conn_id, uint32_t cols = 120, uint32_t rows = 32) {
    auto id = ssh::open_shell(state, conn_id, cols, rows);
    EXPECT_TRUE(id) << err(id.error());
    return id ? *id : "";
  }
  // Runs a command in the shell and returns what it printed (without the
  // last line end).
  std::string run(const std::string& chan_id, const std::string& command) {
    const std::string marker = "M" + std::to_string(++markers_);
    // Quotes split the markers so the echoed command line does not match.
    EXPECT_TRUE(ssh::write_chan(state, chan_id,
                                "echo " + marker + "-S''TART; " + command + "; echo " + marker + "-E''ND\n"));
    const auto output = events.await_output(chan_id, marker + "-END");
    EXPECT_TRUE(output) << "no output for " << command;
    if (!output) return "";
    const auto start = output->find(marker + "-START\r\n") + marker.size() + 8;
    const auto end = output->rfind(marker + "-END");
    return output->substr(start, end >= start + 2 ? end - start - 2 : 0);
  }
  size_t shell_count(const std::string& conn_id) {
    std::lock_guard lock(state.shells_mutex);
    return std::count_if(state.shells.begin(), state.shells.end(),
                         [&](const auto& entry) { return entry.second.conn_id == conn_id; });
  }

  test::TempHome home;
  std::unique_ptr<test::Sshd> sshd = test::Sshd::start();
  test::RecordingEmitter events;
  ssh::SshState state;
  test::MemoryKnownHosts known;
  int markers_ = 0;
};

TEST_F(ShellTest, TwoShellsKeepTheirOwnOutputAndSizes) {
  const auto conn = connect();
  const auto first = shell(conn, 120, 32);
  const auto second = shell(conn, 80, 24);
  EXPECT_EQ(run(first, "stty size"), "32 120");
  EXPECT_EQ(run(second, "stty size"), "24 80");
  ASSERT_TRUE(ssh::resize_chan(state, second, 100, 40));
  EXPECT_EQ(run(second, "stty size"), "40 100");
  EXPECT_EQ(run(first, "echo $TERM"), "xterm-256color");
  // Standard error arrives like any output.
  EXPECT_EQ(run(first, "echo to-stderr >&2"), "to-stderr");
  ssh::disconnect(state, conn);
}

TEST_F(ShellTest, WritesArriveInOrderAndEmptyWritesSendNothing) {
  const auto conn = connect();
  const auto chan = shell(conn);
  ASSERT_TRUE(ssh::write_chan(state, chan, ""));
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += std::to_string(i) + ",";
  // A paste far larger than the channel's first window.
  expected += std::string(3 * 1024 * 1024, 'x');
  // Raw mode: the terminal passes every byte on, however long the line.
  // Input that reached the terminal before raw mode is cut to the line limit
  // of cooked mode, so the data follows only once raw mode is on.
  ASSERT_TRUE(ssh::write_chan(state, chan, "stty raw -echo; echo RE''ADY; head -c " + std::to_string(expected.size()) +
                                               " > ~/typed; stty sane; echo D''ONE\n"));
  ASSERT_TRUE(events.await_output(chan, "READY", 20s));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(ssh::write_chan(state, chan, std::to_string(i) + ","));
  ASSERT_TRUE(ssh::write_chan(state, chan, std::string(3 * 1024 * 1024, 'x')));
  ASSERT_TRUE(events.await_output(chan, "DONE", 20s));
  EXPECT_EQ(test::read_text(sshd->home_dir() / "typed") == expected, true);
  ssh::disconnect(state, conn);
}

TEST_F(ShellTest, UnknownIdsAndClosedChannels) {
  const auto conn = connect();
  auto missing = ssh::open_shell(state, "no-such-connection", 80, 24);
  ASSERT_FALSE(missing);
  EXPECT_EQ(err(missing.error()), "not connected");
  auto unknown_write = ssh::write_chan(state, "no-such-channel", "x");
  ASSERT_FALSE(unknown_write);
  EXPECT_EQ(err(unknown_write.error()), "channel not found");
  EXPECT_TRUE(ssh::resize_chan(state, "no-such-channel", 1, 1));
  ssh::close_chan(state, "no-such-channel");

  // The shell exits: one "ssh:closed", the entry stays until closed.
  const auto chan = shell(conn);
  ASSERT_TRUE(ssh::write_chan(state, chan, "exit\n"));
  ASSERT_TRUE(events.await("ssh:closed", [&](const auto& e) { return e.payload["id"] == chan; }));
  EXPECT_EQ(shell_count(conn), 1u);
  // Writes are still handed to the library, which may take them between the
  // server's end of output and its close, and refuses them once closed.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !ssh::write_chan(state, chan, "late\n").ok();
    if (!refused) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refused);
  ssh::close_chan(state, chan);
  ssh::close_chan(state, chan);
  EXPECT_EQ(shell_count(conn), 0u);

  // Closing a live shell: the server's close gives exactly one "ssh:closed".
  const auto live = shell(conn);
  ssh::close_chan(state, live);
  ASSERT_TRUE(events.await("ssh:closed", [&](const auto& e) { return e.payload["id"] == live; }));
  EXPECT_FALSE(events.await("ssh:closed", nullptr, 200ms));
  ssh::disconnect(state, conn);
}

TEST_F(ShellTest, ServerSideEndIsReportedOnceAndEverythingStaysUntilDisconnect) {
  const auto conn = connect();
  const auto other_conn = connect();
  const auto first = shell(conn);
  const auto second = shell(conn);
  const auto other = shell(other_conn);
  run(first, "true");
  // Only this connection's server processes die.
  const auto before = sshd->session_pids();
  ASSERT_EQ(before.size(), 2u);
  sshd->kill_session(before[0]);
  // Which of the two died is not known: wait for the one event.
  const auto closed = events.await("ssh:connclosed", nullptr, 10s);
  ASSERT_TRUE(closed);
  const std::string dead = closed->payload["connId"];
  const std::string alive = dead == conn ? other_conn : conn;
  EXPECT_TRUE(closed->payload["reason"].get<std::string>().starts_with("connection closed: ")) << closed->raw;
  const std::vector<std::string> dead_shells = dead == conn ? std::vector<std::string>{first, second} : std::vector<std::string>{other};
  for (const auto& chan : dead_shells) {
    EXPECT_TRUE(events.await("ssh:closed", [&](const auto& e) { return e.payload["id"] == chan; }));
    EXPECT_FALSE(ssh::write_chan(state, chan, "x"));
  }
  EXPECT_FALSE(events.await("ssh:connclosed", nullptr, 300ms));
  EXPECT_FALSE(events.await("ssh:closed", nullptr, 0ms));
  // Still registered; later jobs fail with the library's text.
  EXPECT_TRUE(state.find_conn(dead));
  EXPECT_EQ(shell_count(dead), dead_shells.size());
  auto late = ssh::open_shell(state, dead, 80, 24);
  ASSERT_FALSE(late);
  EXPECT_TRUE(err(late.error()).starts_with("channel open: ")) << err(late.error());
  // The other connection is untouched.
  const auto alive_shell = dead == conn ? other : first;
  EXPECT_EQ(run(alive_shell, "echo alive"), "alive");

  ssh::disconnect(state, dead);
  EXPECT_FALSE(state.find_conn(dead));
  EXPECT_EQ(shell_count(dead), 0u);
  EXPECT_EQ(shell_count(alive), alive == conn ? 2u : 1u);
  ssh::disconnect(state, alive);
  EXPECT_TRUE(state.conns.empty());
  EXPECT_TRUE(state.shells.empty());
}

TEST_F(ShellTest, DisconnectSaysByeAndCleansEveryMap) {
  const auto conn = connect();
  const auto first = shell(conn);
  const auto second = shell(conn);
  ssh::disconnect(state, conn);
  EXPECT_TRUE(state.conns.empty());
  EXPECT_TRUE(state.shells.empty());
  EXPECT_TRUE(sshd->await_log("Received disconnect from 127.0.0.1 port"));
  EXPECT_TRUE(sshd->await_log(":11: bye")) << sshd->log_text();
  EXPECT_TRUE(events.all("ssh:connclosed").empty());
  // A second disconnect, and one for an unknown id, find nothing.
  ssh::disconnect(state, conn);
  ssh::disconnect(state, "unknown");
  EXPECT_FALSE(ssh::write_chan(state, first, "x"));
}

TEST_F(ShellTest, UnansweredKeepalivesEndTheConnection) {
  state.timeouts.keepalive_interval = 200ms;
  state.timeouts.keepalive_max = 3;
  const auto conn = connect();
  const auto chan = shell(conn);
  run(chan, "true");
  // A frozen server answers nothing.
  sshd->freeze_sessions(true);
  const auto closed = events.await("ssh:connclosed", nullptr, 5s);
  sshd->freeze_sessions(false);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->raw, R"({"connId":")" + conn + R"(","reason":"keepalive failed"})");
  EXPECT_TRUE(events.await("ssh:closed", [&](const auto& e) { return e.payload["id"] == chan; }));
  ssh::disconnect(state, conn);
}

TEST_F(ShellTest, KeepaliveOffKeepsAQuietConnectionUntilInactivity) {
  // The active connection's keepalives draw an answer well within the
  // inactivity limit, even on a busy machine.
  state.timeouts.keepalive_interval = 100ms;
  state.timeouts.keepalive_max = 20;
  state.timeouts.inactivity = 800ms;
  const auto quiet = connect(false);
  const auto chan = shell(quiet);
  run(chan, "true");
  const auto active = connect(true);
  // Keepalive replies keep the active one alive; the quiet one ends.
  const auto closed = events.await("ssh:connclosed", nullptr, 5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->payload["connId"], quiet);
  EXPECT_EQ(closed->payload["reason"], "connection closed: inactivity timeout");
  EXPECT_FALSE(events.await("ssh:connclosed", nullptr, 500ms));
  ssh::disconnect(state, quiet);
  ssh::disconnect(state, active);
}

}  // namespace
}  // namespace vlm
