// Keepalive against the SSH servers users meet besides OpenSSH (Debian's
// dropbear and tinysshd): idle connections, with and without a shell, live
// on through many keepalive periods.
#include <gtest/gtest.h>

#include "ssh/connection.hpp"
#include "ssh/shell.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/other_sshd.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;

vault::Host key_host(const test::OtherSshd& server) {
  vault::Host host;
  host.id = server.name();
  host.hostname = server.host();
  host.port = server.port();
  host.username = server.user();
  host.authKind = "identity";
  host.identityId = "key";
  return host;
}

TEST(KeepaliveInterop, IdleConnectionsLiveOnWithAndWithoutAShell) {
  test::TempHome home;
  VLM_START_SSHD(sshd);
  auto dropbear = test::OtherSshd::start(test::OtherServer::Dropbear);
  auto tinysshd = test::OtherSshd::start(test::OtherServer::Tinysshd);
  if (!dropbear || !tinysshd) GTEST_SKIP() << "no test server: " << test::OtherSshd::unavailable_reason();

  test::RecordingEmitter events;
  ssh::SshState state;
  // A connection whose keepalives drew no answer would end after three
  // periods (600 ms): living on for ten shows each one was answered.
  state.timeouts.keepalive_interval = 200ms;
  state.timeouts.keepalive_max = 3;
  test::MemoryKnownHosts known;
  events.on_event = [&](const test::RecordedEvent& event) {
    if (event.name == "ssh:hostkey") ssh::confirm_hostkey(state, event.payload["connId"], true);
  };
  vault::Vault vault;
  vault::Identity key;
  key.id = "key";
  key.privateKey = dropbear->client_private_key();
  vault.identities.push_back(key);

  struct Case {
    std::string name;
    vault::Host host;
    bool shell;
    std::string conn_id;
  };
  std::vector<Case> cases;
  for (const bool shell : {false, true}) {
    cases.push_back({"OpenSSH", test::sshd_host(*sshd), shell, ""});
    cases.push_back({"dropbear", key_host(*dropbear), shell, ""});
    cases.push_back({"tinysshd", key_host(*tinysshd), shell, ""});
  }
  for (auto& c : cases) {
    c.name += c.shell ? " with a shell" : " without a channel";
    vault.identities[0].privateKey =
        c.host.id == "tinysshd" ? tinysshd->client_private_key() : dropbear->client_private_key();
    auto id = ssh::connect(ssh::ConnectContext{events, state, known.store()}, c.host, vault);
    ASSERT_TRUE(id) << c.name << ": " << err(id.error());
    c.conn_id = *id;
    if (c.shell) {
      ASSERT_TRUE(ssh::open_shell(state, c.conn_id, 80, 24)) << c.name;
    }
  }

  const auto closed = events.await("ssh:connclosed", nullptr, 2s);
  EXPECT_FALSE(closed) << [&] {
    for (const auto& c : cases) {
      if (c.conn_id == closed->payload["connId"]) return c.name + ": " + closed->raw;
    }
    return closed->raw;
  }();
  for (const auto& c : cases) {
    // The idle connection still serves: a shell opens on it and runs.
    if (!c.shell) {
      auto chan = ssh::open_shell(state, c.conn_id, 80, 24);
      ASSERT_TRUE(chan) << c.name << ": " << err(chan.error());
      ASSERT_TRUE(ssh::write_chan(state, *chan, "echo al''ive\n")) << c.name;
      EXPECT_TRUE(events.await_output(*chan, "alive")) << c.name;
    }
    ssh::disconnect(state, c.conn_id);
  }
  EXPECT_EQ(tinysshd->log_text().find("BUG"), std::string::npos) << tinysshd->log_text();
}

}  // namespace
}  // namespace vlm
