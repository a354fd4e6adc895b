// A connection that dies while a shell's output is still held for a slow
// page: the server sends a few MB and drops the TCP connection, with no end
// of data, no channel close and no goodbye. Every byte received reaches the
// page, in order, before "ssh:closed"; a disconnect of the user's drops it.
// Then the same with a real OpenSSH sshd whose session process is killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "ssh/connection.hpp"
#include "ssh/events.hpp"
#include "ssh/shell.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/scripted_server.hpp"
#include "support/stand_in_page.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;

// Numbered lines of about `bytes`, then a last one.
std::string numbered_lines(size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text + "END-42\r\n";
}

bool is_event(const window::PendingEvent& event, std::string_view name, const std::string& id) {
  return event.name == name && event.payload_json.find('"' + id + '"') != std::string::npos;
}

bool conn_closed(const test::StandInPage& page) {
  return std::any_of(page.taken().begin(), page.taken().end(),
                     [](const window::PendingEvent& event) { return event.name == "ssh:connclosed"; });
}

// The page outlives the connection: disconnected at the end of the scope.
struct Connection {
  ssh::SshState& state;
  std::string id;
  ~Connection() {
    if (!id.empty()) ssh::disconnect(state, id);
  }
};

class ConnectionEndTest : public ::testing::Test {
 protected:
  std::string connect(test::ScriptedServer& server, test::StandInPage& page) {
    const vault::Host host = test::scripted_host(server, known, false);
    auto id = ssh::connect(ssh::ConnectContext{page.events, state, known.store()}, host, {});
    EXPECT_TRUE(id) << err(id.error());
    return id ? *id : "";
  }
  test::TempHome home;
  ssh::SshState state;
  test::MemoryKnownHosts known;
};

TEST_F(ConnectionEndTest, AShellsHeldOutputReachesThePageBeforeItsClose) {
  struct Case {
    const char* page;
    // The page takes and acknowledges 16 KiB every 5 ms from the start
    // (some 3 MB/s, slower than the server), or takes nothing until the
    // connection is gone.
    bool paced_throughout;
    // A page that takes nothing leaves room for its watermark and what is
    // left of libssh's window when the shell pauses (640,000 bytes at
    // least): the server can send no more before it drops.
    size_t bytes;
  };
  for (const Case c : {Case{"a page that waits", false, 1'100'000}, Case{"a slow page", true, 4'000'000}}) {
    SCOPED_TRACE(c.page);
    const std::string sent = numbered_lines(c.bytes);
    test::ScriptedServerOptions options;
    options.send_then_drop = sent;
    test::ScriptedServer server(options);
    test::StandInPage page;
    page.set_acknowledging(c.paced_throughout);
    const Connection conn{state, connect(server, page)};
    ASSERT_FALSE(conn.id.empty());
    auto chan = ssh::open_shell(state, conn.id, 80, 24);
    ASSERT_TRUE(chan) << err(chan.error());

    if (c.paced_throughout) {
      for (const auto give_up = std::chrono::steady_clock::now() + 60s;
           !page.closed(*chan) && std::chrono::steady_clock::now() < give_up;) {
        page.take(16 * 1024);
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_TRUE(conn_closed(page));
    } else {
      // The shell stops at the watermark with the rest held, the server
      // finishes sending into what the client holds, and drops.
      ASSERT_TRUE(server.await_session_ends(1, 30s));
      ASSERT_TRUE(page.take_until([&] { return conn_closed(page); }));
      page.set_acknowledging(true);
    }
    ASSERT_TRUE(page.take_until([&] { return page.closed(*chan); }));

    const std::string expected = options.shell_banner + sent;
    EXPECT_EQ(page.output(*chan).size(), expected.size());
    EXPECT_TRUE(page.output(*chan) == expected) << "bytes lost or out of order";
    // The closing event comes after the last of the output.
    const auto& taken = page.taken();
    const auto closed = std::find_if(taken.begin(), taken.end(), [&](const auto& e) { return is_event(e, "ssh:closed", *chan); });
    const auto data_after = std::find_if(closed, taken.end(), [&](const auto& e) { return is_event(e, "ssh:data", *chan); });
    EXPECT_EQ(data_after, taken.end());
    const auto why = std::find_if(taken.begin(), taken.end(), [](const auto& e) { return e.name == "ssh:connclosed"; });
    ASSERT_NE(why, taken.end());
    EXPECT_EQ(why->payload_json, R"({"connId":")" + conn.id + R"(","reason":"connection closed: Socket error: disconnected"})");
  }
}

// The user's own disconnect is no end of the server's: what the shell holds
// for a page that takes nothing is dropped with it, no "ssh:closed" follows,
// and the shell's pacing state goes.
TEST_F(ConnectionEndTest, AUserDisconnectDropsWhatIsHeld) {
  test::ScriptedServerOptions options;
  options.send_then_drop = numbered_lines(8'000'000);
  test::ScriptedServer server(options);
  test::StandInPage page;
  Connection conn{state, connect(server, page)};
  ASSERT_FALSE(conn.id.empty());
  auto chan = ssh::open_shell(state, conn.id, 80, 24);
  ASSERT_TRUE(chan) << err(chan.error());
  ASSERT_TRUE(page.wait_until([&] { return !page.events.has_room(ssh::shell_output(*chan)); }));

  ssh::disconnect(state, conn.id);
  conn.id.clear();
  ASSERT_TRUE(page.take_until([] { return true; }));
  EXPECT_FALSE(page.closed(*chan));
  EXPECT_LT(page.output(*chan).size(), 2'000'000u);
  EXPECT_EQ(page.events.unacknowledged(ssh::shell_output(*chan)), 0u);
  EXPECT_TRUE(page.events.has_room(ssh::shell_output(*chan)));
  EXPECT_TRUE(server.await_session_ends(1));
}

// The same against a real OpenSSH sshd whose session process is killed by
// the shell itself, right after some 1.2 MB of output (less than one
// window). The page is behind and acknowledges nothing until the connection
// is gone: what the shell printed up to its last line still reaches it,
// before "ssh:closed". (A page that acknowledges meanwhile makes the client
// grant window; should that packet reach the server after its session
// process died, the server's kernel resets the connection and drops the
// output it still had queued, which no client can read back.)
class SessionKilledTest : public ::testing::Test {
 protected:
  std::unique_ptr<test::Sshd> sshd = test::Sshd::start();
  test::TempHome home;
  ssh::SshState state;
  test::MemoryKnownHosts known;
};

// Checks what the killed shell printed after its quiet start: `lines` lines
// of base64 text, 100 characters each, then the last line. Empty when it is
// all there, else what is wrong and where.
std::string fault_in_output(const std::string& output, size_t lines) {
  size_t at = 0;
  for (size_t line = 0; line < lines; ++line, at += 102) {
    if (output.size() < at + 102) return "only " + std::to_string(line) + " whole lines of " + std::to_string(lines);
    const std::string_view text(output.data() + at, 100);
    const bool base64 = std::all_of(text.begin(), text.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
    if (!base64 || output.compare(at + 100, 2, "\r\n") != 0) return "line " + std::to_string(line) + " is broken";
  }
  if (output.compare(at, std::string::npos, "END-42\r\n") != 0) return "the last line is not END-42 alone";
  return "";
}

TEST_F(SessionKilledTest, WhatTheShellPrintedBeforeItsSessionDiedReachesThePage) {
  if (!sshd) GTEST_SKIP() << "no test sshd: " << test::Sshd::unavailable_reason();
  known.hosts.push_back(test::sshd_known_host(*sshd));
  test::StandInPage page;
  page.set_acknowledging(true);
  auto id = ssh::connect(ssh::ConnectContext{page.events, state, known.store()}, test::sshd_host(*sshd, false), {});
  ASSERT_TRUE(id) << err(id.error());
  const Connection conn{state, *id};
  auto chan = ssh::open_shell(state, conn.id, 120, 32);
  ASSERT_TRUE(chan) << err(chan.error());
  ASSERT_TRUE(ssh::write_chan(state, *chan, "stty -echo; PS1=; echo Q''UIET\n"));
  ASSERT_TRUE(page.take_until([&] { return page.output(*chan).ends_with("QUIET\r\n"); }));
  const size_t start = page.output(*chan).size();

  // 900,000 random bytes are 12,000 lines of base64; the last line is not
  // in the command as typed.
  page.set_acknowledging(false);
  ASSERT_TRUE(ssh::write_chan(state, *chan,
                              "head -c 900000 /dev/urandom | base64 -w 100; echo END-$((6*7)); sleep 0.05; kill -9 $PPID\n"));
  ASSERT_TRUE(page.take_until([&] { return conn_closed(page); }));
  page.set_acknowledging(true);
  ASSERT_TRUE(page.take_until([&] { return page.closed(*chan); }));

  const std::string output = page.output(*chan).substr(start);
  EXPECT_EQ(fault_in_output(output, 12'000), "") << output.size() << " bytes reached the page";
  const auto& taken = page.taken();
  const auto closed = std::find_if(taken.begin(), taken.end(), [&](const auto& e) { return is_event(e, "ssh:closed", *chan); });
  const auto data_after = std::find_if(closed, taken.end(), [&](const auto& e) { return is_event(e, "ssh:data", *chan); });
  EXPECT_EQ(data_after, taken.end());
}

}  // namespace
}  // namespace vlm
