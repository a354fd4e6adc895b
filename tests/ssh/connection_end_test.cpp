// A connection that dies while a shell's output is still held for a slow
// page: the server sends a few MB and drops the TCP connection, with no end
// of data, no channel close and no goodbye. Every byte received reaches the
// page, in order, before "ssh:closed"; a disconnect of the user's drops it.
#include <gtest/gtest.h>

#include <algorithm>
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
    known.hosts = {{server.host(), server.port(), "ssh-ed25519", server.host_key(), server.host_key_fingerprint()}};
    vault::Host host;
    host.hostname = server.host();
    host.port = server.port();
    host.username = "someone";
    host.password = test::ScriptedServerOptions{}.password;
    host.keepalive = false;
    auto id = ssh::connect(ssh::ConnectContext{page.events, state, known.store()}, host, {});
    EXPECT_TRUE(id) << err(id.error());
    return id ? *id : "";
  }
  static bool conn_closed(const test::StandInPage& page) {
    return std::any_of(page.taken().begin(), page.taken().end(),
                       [](const window::PendingEvent& event) { return event.name == "ssh:connclosed"; });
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

}  // namespace
}  // namespace vlm
