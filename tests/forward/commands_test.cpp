// The forward commands through the real host process (vlm-headless).
#include <gtest/gtest.h>
#include <unistd.h>

#include "forward/tcp_peers.hpp"
#include "support/headless_client.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

TEST(ForwardCommands, StartListStopAndDisconnect) {
  test::TempHome home;
  VLM_START_SSHD(sshd);
  test::LoopbackServer echo_server(test::echo);
  test::HeadlessClient host;
  const json known = {{"host", sshd->host()}, {"port", sshd->port()}, {"keyType", "ssh-ed25519"},
                      {"key", sshd->host_key()}, {"fingerprint", sshd->host_key_fingerprint()}};
  // Registers the sshd's key first, so ssh_connect finds it known.
  ASSERT_TRUE(host.call("knownhost_add", {{"item", known}}).ok);
  const json host_record = {{"id", "h1"}, {"label", "test"}, {"hostname", sshd->host()}, {"port", sshd->port()},
                            {"username", sshd->user()}, {"password", sshd->password()}};
  const auto connected = host.call("ssh_connect", {{"host", host_record}});
  ASSERT_TRUE(connected.ok) << connected.error;
  const std::string conn = connected.value;

  EXPECT_EQ(host.call("forward_active").value, json::array());
  // A missing rule is refused by argument checking; a full rule on an unknown connId is refused
  // with "not connected".
  EXPECT_EQ(host.call("forward_start", {{"connId", conn}}).error,
            "invalid args `rule` for command `forward_start`: command forward_start missing required key rule");
  // bindPort 0 lets the system choose; the chosen port is read back from the reply below.
  const json socks_rule = {{"id", "r1"}, {"kind", "dynamic"}, {"bindAddr", "127.0.0.1"}, {"bindPort", 0}};
  EXPECT_EQ(host.call("forward_start", {{"connId", "nope"}, {"rule", socks_rule}}).error, "not connected");

  const auto started = host.call("forward_start", {{"connId", conn}, {"rule", socks_rule}});
  ASSERT_TRUE(started.ok) << started.error;
  const json& active = started.value;
  const uint16_t port = active["bindPort"];
  EXPECT_NE(port, 0);
  // The reply echoes the rule's fields, with a new id, the rule's id as ruleId, the connection and
  // the real port.
  EXPECT_EQ(active, (json{{"id", active["id"]}, {"ruleId", "r1"}, {"connId", conn}, {"kind", "dynamic"},
                          {"bindAddr", "127.0.0.1"}, {"bindPort", port}}));
  EXPECT_EQ(host.await_event("app:log", [](const test::Event& e) {
                  return e.payload["text"].get<std::string>().find("forward on") != std::string::npos;
                }).payload,
            (json{{"text", "SOCKS5 forward on 127.0.0.1:" + std::to_string(port)}, {"level", "info"}}));
  EXPECT_EQ(host.call("forward_active").value, json::array({active}));

  const int client = test::connect_loopback(port);
  ASSERT_TRUE(test::send_all(client, test::socks5_greeting() + test::socks5_connect_ipv4("127.0.0.1", echo_server.port())));
  // The 12 bytes are the method choice followed by the success reply; after them the echo server's
  // bytes come back unchanged.
  EXPECT_EQ(test::read_exact(client, 12), std::string(test::kSocks5Choice) + std::string(test::kSocks5Success));
  ASSERT_TRUE(test::send_all(client, "through the host"));
  EXPECT_EQ(test::read_exact(client, 16), "through the host");

  // The same rule can run twice at once; stopping the second answers true, and stopping it again
  // answers false.
  const auto second = host.call("forward_start", {{"connId", conn}, {"rule", socks_rule}});
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(host.call("forward_stop", {{"id", second.value["id"]}}).value, true);
  EXPECT_EQ(host.call("forward_stop", {{"id", second.value["id"]}}).value, false);

  // Disconnecting stops the forward and ends its relay.
  EXPECT_TRUE(host.call("ssh_disconnect", {{"connId", conn}}).ok);
  // Disconnecting has removed the first forward too, so nothing is listed and its port refuses new
  // connections.
  EXPECT_EQ(host.call("forward_active").value, json::array());
  EXPECT_TRUE(test::ends_without_data(client));
  ::close(client);
  EXPECT_LT(test::connect_loopback(port), 0);
}

}  // namespace
}  // namespace vlm
