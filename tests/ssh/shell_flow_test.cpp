// Shells paced by a page that stops acknowledging: a real sshd, the window's
// real event queue, and a stand-in for the page at its far end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ssh/connection.hpp"
#include "ssh/events.hpp"
#include "ssh/shell.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/stand_in_page.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;
using window::EventQueue;

// Several times what the server, libssh and the queue can hold between them.
constexpr size_t kFloodBytes = 8'000'000;
// A shell sends at most one piece past its watermark.
constexpr size_t kMostHeld = EventQueue::kHighWatermark + ssh::LoopChannel::kMaxDelivery;

size_t zeros_in(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\0')); }

class ShellFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd) GTEST_SKIP() << "no test sshd: " << test::Sshd::unavailable_reason();
    known.hosts.push_back(test::sshd_known_host(*sshd));
    page.set_acknowledging(true);
    auto id = ssh::connect(ssh::ConnectContext{page.events, state, known.store()}, test::sshd_host(*sshd), {});
    ASSERT_TRUE(id) << err(id.error());
    conn = *id;
  }
  void TearDown() override {
    if (!conn.empty()) ssh::disconnect(state, conn);
  }
  // A shell without prompt or echo: it prints only what its commands print.
  std::string quiet_shell() {
    auto id = ssh::open_shell(state, conn, 120, 32);
    EXPECT_TRUE(id) << err(id.error());
    if (!id) return "";
    type(*id, "stty -echo; PS1=; echo Q''UIET\n");
    EXPECT_TRUE(page.take_until([&] { return page.output(*id).ends_with("QUIET\r\n"); }));
    return *id;
  }
  void type(const std::string& chan, const std::string& text) { ASSERT_TRUE(ssh::write_chan(state, chan, text)); }
  bool held(const std::string& chan) { return !page.events.has_room(ssh::shell_output(chan)); }
  size_t unacknowledged(const std::string& chan) { return page.events.unacknowledged(ssh::shell_output(chan)); }
  size_t shell_count() {
    std::lock_guard lock(state.shells_mutex);
    return state.shells.size();
  }

  test::TempHome home;
  std::unique_ptr<test::Sshd> sshd = test::Sshd::start();
  test::StandInPage page;
  ssh::SshState state;
  test::MemoryKnownHosts known;
  std::string conn;
};

TEST_F(ShellFlowTest, AShellTheViewIsBehindOnHoldsTheServerWhileOthersGoOn) {
  const auto flood = quiet_shell();
  const auto other = quiet_shell();
  page.set_acknowledging(false);
  type(flood, "head -c " + std::to_string(kFloodBytes) + " /dev/zero && touch ~/flooded; echo F''IN\n");

  // The page takes nothing: the flood's output queues up to its watermark.
  ASSERT_TRUE(page.wait_until([&] { return held(flood); }));
  EXPECT_LE(unacknowledged(flood), kMostHeld);

  // One byte on the other shell goes out with the next batch, ahead of the
  // flood's queued output.
  const size_t before = unacknowledged(other);
  type(other, "printf x\n");
  ASSERT_TRUE(page.wait_until([&] { return unacknowledged(other) > before; }));
  const auto batch = page.take(64 * 1024);
  EXPECT_TRUE(std::any_of(batch.begin(), batch.end(), [&](const auto& event) { return event.channel_id == other; }));
  EXPECT_EQ(page.output(other).substr(page.output(other).size() - 1), "x");
  EXPECT_FALSE(page.take(1 << 20).empty()) << "the flood's backlog went out before the echo";

  // Taking everything is no acknowledgement: the flood stays held, and the
  // server cannot finish writing it, while the other shell still answers.
  type(other, "test -e ~/flooded && echo S''ENT-ALL || echo S''TILL-WRITING\n");
  ASSERT_TRUE(page.take_until([&] { return page.output(other).find("-WRITING\r\n") != std::string::npos ||
                                           page.output(other).find("-ALL\r\n") != std::string::npos; }));
  EXPECT_NE(page.output(other).find("STILL-WRITING"), std::string::npos);
  EXPECT_TRUE(held(flood));
  EXPECT_LE(unacknowledged(flood), kMostHeld);
  EXPECT_LT(zeros_in(page.output(flood)), kFloodBytes);

  // Acknowledging again: all of it arrives, in order, not a byte lost.
  page.set_acknowledging(true);
  ASSERT_TRUE(page.take_until([&] { return page.output(flood).ends_with("FIN\r\n"); }));
  EXPECT_EQ(zeros_in(page.output(flood)), kFloodBytes);
  const std::string& output = page.output(flood);
  EXPECT_EQ(output.find_first_not_of('\0', output.find('\0')), output.size() - 5) << "bytes out of order";
  EXPECT_EQ(unacknowledged(flood), 0u);
}

TEST_F(ShellFlowTest, CtrlCInAShellThePageIsSlowOnStopsItsOutputSoon) {
  // What may follow the key: the queue's watermark and a piece, and what
  // libssh holds and grants (a window of 1,280,000 bytes, and as much taken
  // out of it), with the server's terminal buffer.
  constexpr size_t kMostAfterKey = kMostHeld + 2 * 1'280'000 + 256 * 1024;
  const auto flood = quiet_shell();
  type(flood, "yes $(printf '%0120d' 0)\n");
  // A page much slower than the server: 64 KiB every 10 ms, for 2 s.
  for (const auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    page.take(64 * 1024);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(page.output(flood).size(), 1'000'000u);

  // The key goes out at once, held or not; then only what was on its way.
  const auto asked = std::chrono::steady_clock::now();
  type(flood, "\x03");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  const size_t before = page.output(flood).size();
  type(flood, "echo D''ONE\n");
  ASSERT_TRUE(page.take_until([&] { return page.output(flood).find("DONE\r\n", before) != std::string::npos; }));
  EXPECT_LE(page.output(flood).size() - before, kMostAfterKey);
}

TEST_F(ShellFlowTest, AHeldShellStillClosesAndLetsItsStateGo) {
  const auto closed = quiet_shell();
  const auto dropped = quiet_shell();
  page.set_acknowledging(false);
  for (const auto& chan : {closed, dropped}) type(chan, "head -c " + std::to_string(kFloodBytes) + " /dev/zero\n");
  ASSERT_TRUE(page.take_until([&] { return held(closed) && held(dropped); }));

  // Closed by the view: the server's close gets through the pause.
  ssh::close_chan(state, closed);
  ASSERT_TRUE(page.take_until([&] { return page.closed(closed); }));
  EXPECT_EQ(unacknowledged(closed), 0u);
  EXPECT_TRUE(page.events.has_room(ssh::shell_output(closed)));
  EXPECT_EQ(shell_count(), 1u);

  // Let go with its connection: nothing of it stays behind.
  EXPECT_GT(unacknowledged(dropped), 0u);
  ssh::disconnect(state, conn);
  conn.clear();
  ASSERT_TRUE(page.take_until([] { return true; }));
  EXPECT_EQ(unacknowledged(dropped), 0u);
  EXPECT_TRUE(page.events.has_room(ssh::shell_output(dropped)));
}

}  // namespace
}  // namespace vlm
