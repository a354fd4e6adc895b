// Fetching over HTTPS and the update check, against the test's own HTTPS
// server on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/update_server.hpp"
#include "update/http_get.hpp"
#include "update/updater.hpp"

namespace vlm::update {
namespace {
using namespace std::chrono_literals;

const std::string kBody = "the served file\n";
// Plenty for a busy machine; the cases of a silent or a trickling server
// wait for the short one.
constexpr auto kLimit = 15s;
constexpr auto kStallLimit = 1s;
constexpr size_t kCapMib = 1;

std::chrono::milliseconds limit_for(const std::string& url) {
  const bool slow = url.find("/stall") != std::string::npos || url.find("/trickle") != std::string::npos;
  return slow ? kStallLimit : kLimit;
}
const std::string kNewer = R"({"version":"0.2.4","url":"https://u/x","sig":"c2ln"})";

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class UpdateFetch : public ::testing::Test {
 protected:
  UpdateFetch() {
    server.put("/dist/file", kBody);
    server.put("/dist/brenvik/latest.json", kNewer);
  }

  Settings settings_for(const std::string& base) const {
    Settings settings;
    settings.base_url = base;
    settings.ca_file = server.cert().string();
    settings.transfer_limit = limit_for(base);
    return settings;
  }

  // Loopback traffic must not go through a proxy the machine may name.
  test::ScopedEnv no_proxy{"NO_PROXY", "*"};
  test::UpdateServer server;
};

TEST_F(UpdateFetch, HttpGetAnswersTheBodyOrCurlsExitCode) {
  struct Case {
    std::string url;
    std::string expected;  // the body, or the error text
  };
  const Case cases[] = {
      {server.url("/dist/file"), kBody},
      {server.url("/to-https/to-https/dist/file"), kBody},
      {server.url("/missing"), "curl exit code: 22"},
      {server.url("/stall/dist/file"), "curl exit code: 28"},
      {server.url("/cut-length/dist/file"), "curl exit code: 18"},
      {server.url("/cut-chunked/dist/file"), "curl exit code: 18"},
      {server.url("/to-http/dist/file"), "curl exit code: 1"},
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/dist/file", "curl exit code: 1"},
      // Only ever an address, never an option.
      {"-o/tmp/x https://127.0.0.1:" + std::to_string(server.port()) + "/dist/file", "curl exit code: 3"},
      {"https://127.0.0.1:" + std::to_string(closed_port()) + "/dist/file", "curl exit code: 7"},
      {server.url("/missing") + std::string(1, '\0') + "/../dist/file", "curl exit code: 3"},
      // Answers without end: cut at the cap as they arrive, or refused by
      // their announced length; a trickle ends at the time limit.
      {server.url("/endless/dist/file"), "the server's answer is larger than 1 MiB"},
      {server.url("/huge-length/dist/file"), "the server's answer is larger than 1 MiB"},
      {server.url("/trickle/dist/file"), "curl exit code: 28"},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto body = http_get(c.url, FetchOptions{limit_for(c.url), server.cert().string(), kCapMib});
    EXPECT_EQ(body ? *body : err(body.error()), c.expected) << c.url;
    // Loose: the limit holds, whatever the server sends meanwhile.
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit_for(c.url) + 10s) << c.url;
  }
  // The system's store does not know the throw-away certificate.
  auto untrusted = http_get(server.url("/dist/file"), FetchOptions{kLimit, "", kCapMib});
  EXPECT_EQ(untrusted ? *untrusted : err(untrusted.error()), "curl exit code: 60");
}

TEST_F(UpdateFetch, CheckOffersANewerManifestAndNothingOnEveryFailure) {
  Updater updater;
  updater.settings = settings_for(server.url(""));
  EXPECT_EQ(updater.check(), (Manifest{"0.2.4", "https://u/x", "c2ln"}));

  struct Case {
    std::string base;
    std::string why;
  };
  server.put("/same/dist/brenvik/latest.json", R"({"version":"v0.2.3","url":"https://u/x","sig":"c2ln"})");
  server.put("/unsigned/dist/brenvik/latest.json", R"({"version":"0.2.4","url":"https://u/x"})");
  server.put("/trailing/dist/brenvik/latest.json", kNewer + "x");
  const Case cases[] = {
      {server.url("/same"), "the same version"},
      {server.url("/unsigned"), "no sig"},
      {server.url("/trailing"), "text after the manifest"},
      {server.url("/missing"), "404"},
      {server.url("/stall"), "a server that never answers"},
      {server.url("/to-http"), "a redirection to http"},
      {"https://127.0.0.1:" + std::to_string(closed_port()), "a closed port"},
  };
  for (const Case& c : cases) {
    updater.settings = settings_for(c.base);
    EXPECT_EQ(updater.check(), std::nullopt) << c.why;
  }
  updater.settings = settings_for(server.url(""));
  updater.settings.ca_file.clear();
  EXPECT_EQ(updater.check(), std::nullopt) << "an untrusted certificate";

  // A manifest without end is cut at its cap, long before the time limit.
  const auto endless = check_server(settings_for(server.url("/endless")));
  ASSERT_FALSE(endless);
  EXPECT_EQ(err(endless.error()), "the server's answer is larger than " + std::to_string(kManifestMib) + " MiB");

  // No server set: no traffic at all.
  server.take_requests();
  updater.settings = Settings{};
  EXPECT_EQ(updater.check(), std::nullopt);
  EXPECT_EQ(server.take_requests(), std::vector<std::string>());
}

TEST_F(UpdateFetch, OverlappingChecksShareOneFetch) {
  Updater updater;
  updater.settings = settings_for(server.url("/slow"));  // answers after a second
  std::optional<Manifest> first;
  std::thread other([&] { first = updater.check(); });
  // The second check starts while the first one's fetch still runs.
  while (server.take_requests().empty()) {
  }
  const auto second = updater.check();
  other.join();
  EXPECT_EQ(first, (Manifest{"0.2.4", "https://u/x", "c2ln"}));
  EXPECT_EQ(second, first);
  EXPECT_EQ(server.take_requests(), std::vector<std::string>());

  // A check after it fetches anew: nothing is remembered.
  updater.settings = settings_for(server.url(""));
  EXPECT_EQ(updater.check(), first);
  EXPECT_EQ(server.take_requests(), std::vector<std::string>{"GET /dist/brenvik/latest.json"});
}

}  // namespace
}  // namespace vlm::update
