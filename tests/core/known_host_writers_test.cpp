// The writers of known_hosts.json in one process: the known-host commands on
// their queue, and server-key answers written from connections' threads
// through the store a connect uses. Neither loses the other's entries, and
// each command answers only once the file holds its change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "core/dispatcher.hpp"
#include "ssh/trust.hpp"
#include "support/no_events.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using nlohmann::json;

json known_host(const std::string& host) {
  return {{"host", host}, {"port", 22}, {"keyType", "ssh-ed25519"}, {"key", "ssh-ed25519 K"}, {"fingerprint", "SHA256:K"}};
}

std::vector<std::string> hosts_in(const std::filesystem::path& file) {
  std::vector<std::string> hosts;
  for (const json& entry : json::parse(test::read_text(file))) hosts.push_back(entry["host"]);
  return hosts;
}

TEST(KnownHostWriters, CommandsAndServerKeyAnswersKeepEachOthersEntries) {
  test::TempHome home;
  test::NoEvents events;
  AppState state(home.app_config_dir());
  Dispatcher dispatcher(state, events);
  const ssh::KnownHostsStore store = ssh::known_hosts_file(state.known_hosts_path);
  constexpr int kConnections = 4, kAnswers = 15, kAdds = 240;

  // Connections accepting keys, as the server-key check stores them: every
  // entry of the host and port replaced by the new one, appended.
  std::vector<std::thread> connections;
  for (int c = 0; c < kConnections; ++c) {
    connections.emplace_back([&, c] {
      for (int i = 0; i < kAnswers; ++i) {
        EXPECT_TRUE(store.load());
        const json entry = known_host("conn-" + std::to_string(c) + "-" + std::to_string(i));
        const Status saved = store.update([&](std::vector<vault::KnownHost>& list) {
          std::erase_if(list, [&](const vault::KnownHost& known) { return known.host == entry["host"] && known.port == 22; });
          list.push_back({entry["host"], 22, entry["keyType"], entry["key"], entry["fingerprint"]});
          return true;
        });
        EXPECT_TRUE(saved) << err(saved.error());
      }
    });
  }

  // Meanwhile the commands: every third entry is forgotten right after its add.
  std::atomic<int> waiting{kAdds + (kAdds + 2) / 3};
  std::promise<void> all_answered;
  // An add forgotten at once may be written with its forget or before it.
  const auto expect_in_file = [&](const std::string& host, std::optional<bool> present) {
    return [&, host, present](Reply reply) {
      EXPECT_TRUE(reply.ok) << reply.text;
      const std::vector<std::string> hosts = hosts_in(state.known_hosts_path);
      if (present) {
        EXPECT_EQ(std::count(hosts.begin(), hosts.end(), host), *present ? 1 : 0) << host;
      }
      if (--waiting == 0) all_answered.set_value();
    };
  };
  std::vector<std::string> kept;
  for (int i = 0; i < kAdds; ++i) {
    const std::string host = "cmd-" + std::to_string(i);
    const bool forgotten = i % 3 == 0;
    dispatcher.dispatch("knownhost_add", {{"item", known_host(host)}},
                        expect_in_file(host, forgotten ? std::nullopt : std::optional(true)));
    if (forgotten) {
      dispatcher.dispatch("forget_known_host", {{"host", host}, {"port", 22}, {"keyType", "ssh-ed25519"}},
                          expect_in_file(host, false));
    } else {
      kept.push_back(host);
    }
  }
  for (std::thread& connection : connections) connection.join();
  all_answered.get_future().get();

  const std::vector<std::string> hosts = hosts_in(state.known_hosts_path);
  std::multiset<std::string> expected(kept.begin(), kept.end());
  for (int c = 0; c < kConnections; ++c) {
    for (int i = 0; i < kAnswers; ++i) expected.insert("conn-" + std::to_string(c) + "-" + std::to_string(i));
  }
  EXPECT_EQ(std::multiset<std::string>(hosts.begin(), hosts.end()), expected);
  // The commands' entries keep their order.
  std::vector<std::string> commands_order;
  std::copy_if(hosts.begin(), hosts.end(), std::back_inserter(commands_order),
               [](const std::string& host) { return host.starts_with("cmd-"); });
  EXPECT_EQ(commands_order, kept);
}

}  // namespace
}  // namespace vlm
