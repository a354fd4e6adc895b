// Load on one host process against the real sshd: 50 connections, each with
// a shell printing a known stream that is checked in full, while 200 SOCKS5
// clients through forwards on those connections each move 1 MiB both ways
// to a loopback echo server (checked by SHA-256), and keystroke echoes are
// timed. Three rounds; after each, the host's memory, descriptors and
// threads come back near where they started. Nothing may be lost; the
// figures are printed, no time is asserted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/base64.hpp"
#include "forward/tcp_peers.hpp"
#include "reliability/host_session.hpp"
#include "support/figures.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 50;
constexpr int kSocksClients = 200;
constexpr size_t kSocksBytes = size_t{1} << 20;
constexpr int kStreamLines = 20000;

// The stream each shell prints: "L1" to "L20000", one a line.
bool stream_complete(const std::string& output) { return output.find("DONE-42") != std::string::npos; }

// The stream's lines found in a shell's output (the command's own echo
// holds none), compared with what was asked for.
std::string check_stream(const std::string& output) {
  std::string lines;
  size_t expected = 1;
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 1 && line[0] == 'L' && std::isdigit(static_cast<unsigned char>(line[1]))) {
      if (line != "L" + std::to_string(expected)) return "line " + std::to_string(expected) + " reads " + line;
      ++expected;
    }
    at = end + 1;
  }
  if (expected != kStreamLines + 1) return "the stream ends after line " + std::to_string(expected - 1);
  return "";
}

struct SocksOutcome {
  std::atomic<int> done{0};
  std::atomic<int> mismatches{0};
  std::atomic<size_t> bytes{0};
  std::mutex mutex;
  std::vector<std::string> faults;  // what went wrong, one line per client

  void fail(const std::string& fault) {
    ++mismatches;
    std::lock_guard lock(mutex);
    faults.push_back(fault);
  }
};

// One SOCKS5 client: 1 MiB to the echo server through the forward and back.
void socks_client(uint16_t forward_port, uint16_t echo_port, uint32_t seed, SocksOutcome& outcome) {
  const std::string payload = test::random_bytes(kSocksBytes, seed);
  const std::string client = "client " + std::to_string(seed) + " (port " + std::to_string(forward_port) + "): ";
  const int fd = test::connect_loopback(forward_port);
  if (fd < 0) {
    outcome.fail(client + "no connection");
  } else if (!test::send_all(fd, test::socks5_greeting() + test::socks5_connect_ipv4("127.0.0.1", echo_port))) {
    outcome.fail(client + "the request was not sent");
  } else if (const std::string reply = test::read_exact(fd, 12, 60s);
             reply != std::string(test::kSocks5Choice) + std::string(test::kSocks5Success)) {
    outcome.fail(client + "the handshake answered " + std::to_string(reply.size()) + " bytes: " + base64_encode(reply));
  } else {
    const auto started = Clock::now();
    const std::string back = test::exchange(fd, payload, 300s);
    if (test::sha256_hex(back) != test::sha256_hex(payload)) {
      outcome.fail(client + std::to_string(back.size()) + " bytes came back after " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()) +
                   " s, not the " + std::to_string(payload.size()) + " sent");
    }
    outcome.bytes += payload.size() + back.size();
  }
  if (fd >= 0) ::close(fd);
  ++outcome.done;
}

std::string kib_text(size_t kib) { return std::to_string(kib / 1024) + "MiB"; }

TEST(Load, FiftyShellsAndTwoHundredSocksClientsInOneHost) {
  test::TempHome home;
  VLM_START_SSHD(sshd);
  test::LoopbackServer echo_server(test::echo);
  test::HostSession host;
  const json record = host.trust(*sshd);
  // Warm up the process (pool threads, libssh and OpenSSL state).
  host.call("ssh_disconnect", {{"connId", host.call("ssh_connect", {{"host", record}})}});
  const test::ProcessStats start = test::settle(host.pid(), test::process_stats(host.pid()), {0, 0, 0}, 5s);
  // Descriptors and threads come back to the start (the command pool keeps
  // four idle workers after a burst). Memory may settle higher once (the
  // allocators' and the sanitizer's caches), then must stay there: a leak
  // shows as growth from one round to the next.
  const test::Margins first_round{64 * 1024, 4, 4};
  const test::Margins later_rounds{16 * 1024, 4, 4};
  test::ProcessStats baseline = start;

  size_t bytes_checked = 0;
  int mismatches = 0;
  std::vector<double> echoes_ms;
  size_t peak_pss_kib = 0;
  size_t peak_rss_kib = 0;
  for (int round = 1; round <= 3; ++round) {
    test::PeakWatch watch(host.pid());
    std::vector<int64_t> pending;
    for (int i = 0; i < kConnections; ++i) pending.push_back(host.send("ssh_connect", {{"host", record}}));
    std::vector<std::string> conns;
    for (const int64_t id : pending) conns.push_back(host.await(id));
    std::vector<std::string> chans;
    std::vector<uint16_t> forward_ports;
    const json socks_rule = {{"id", "socks"}, {"kind", "dynamic"}, {"bindAddr", "127.0.0.1"}, {"bindPort", 0}};
    for (const auto& conn : conns) {
      chans.push_back(host.call("ssh_shell", {{"connId", conn}, {"cols", 120}, {"rows", 32}}));
      const json forward = host.call("forward_start", {{"connId", conn}, {"rule", socks_rule}});
      if (!forward.contains("bindPort")) throw std::runtime_error("forward_start answered " + forward.dump());
      forward_ports.push_back(forward["bindPort"]);
    }

    const std::string probe_conn = host.call("ssh_connect", {{"host", record}});
    const std::string probe_chan = host.call("ssh_shell", {{"connId", probe_conn}, {"cols", 120}, {"rows", 32}});
    conns.push_back(probe_conn);

    // The SOCKS5 clients and the shells' streams at once.
    SocksOutcome socks;
    std::vector<std::thread> clients;
    for (int i = 0; i < kSocksClients; ++i) {
      clients.emplace_back(socks_client, forward_ports[static_cast<size_t>(i % kConnections)], echo_server.port(),
                           static_cast<uint32_t>(round * 1000 + i), std::ref(socks));
    }
    for (const auto& chan : chans) {
      host.send("ssh_write", {{"chanId", chan},
                              {"data", base64_encode("seq 1 " + std::to_string(kStreamLines) +
                                                     " | sed 's/^/L/'; echo DONE-$((6*7))\n")}});
    }
    // Keystroke echoes on a shell of its own, timed for as long as the
    // streams and the SOCKS5 clients load the host.
    const auto streams_complete = [&] {
      return std::all_of(chans.begin(), chans.end(), [&](const std::string& chan) { return stream_complete(host.output(chan)); });
    };
    const auto deadline = Clock::now() + 600s;
    while (!streams_complete() || socks.done < kSocksClients) {
      if (Clock::now() > deadline) throw std::runtime_error("the streams and clients did not end within 600 s");
      const size_t seen = host.output(probe_chan).size();
      const auto sent = Clock::now();
      host.send("ssh_write", {{"chanId", probe_chan}, {"data", base64_encode("x")}});
      host.pump_until([&] { return host.output(probe_chan).find('x', seen) != std::string::npos; }, 60s);
      echoes_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      const auto next = Clock::now() + 20ms;
      host.pump_until([&] { return Clock::now() >= next; });
    }
    for (const auto& chan : chans) {
      const std::string fault = check_stream(host.output(chan));
      EXPECT_EQ(fault, "") << "round " << round << " shell " << chan;
      if (!fault.empty()) ++mismatches;
      bytes_checked += host.output(chan).size();
    }
    for (auto& client : clients) client.join();
    bytes_checked += socks.bytes;
    mismatches += socks.mismatches;
    EXPECT_EQ(socks.mismatches, 0) << "round " << round;
    for (const auto& fault : socks.faults) ADD_FAILURE() << "round " << round << ": " << fault;

    const test::ProcessStats peak = watch.peak();
    for (const auto& conn : conns) host.call("ssh_disconnect", {{"connId", conn}});
    EXPECT_EQ(host.call("forward_active"), json::array());
    for (const auto& chan : chans) host.output(chan).clear();
    host.output(probe_chan).clear();
    const test::Margins& margins = round == 1 ? first_round : later_rounds;
    const test::ProcessStats after = test::settle(host.pid(), baseline, margins);
    EXPECT_TRUE(test::within(after, baseline, margins))
        << "round " << round << ": " << test::describe(after) << " after, " << test::describe(baseline) << " before";
    baseline = start;
    baseline.rss_kib = after.rss_kib;
    peak_pss_kib = std::max(peak_pss_kib, peak.pss_kib);
    peak_rss_kib = std::max(peak_rss_kib, peak.rss_kib);
    test::report_figures("load", "round-" + std::to_string(round),
                         "rss=" + kib_text(start.rss_kib) + "/" + kib_text(peak.rss_kib) + "/" + kib_text(after.rss_kib) +
                             " fds=" + std::to_string(start.descriptors) + "/" + std::to_string(peak.descriptors) + "/" +
                             std::to_string(after.descriptors) + " threads=" + std::to_string(start.threads) + "/" +
                             std::to_string(peak.threads) + "/" + std::to_string(after.threads) + " (start/peak/after)");
  }
  const size_t per_connection_kib = (peak_rss_kib - start.rss_kib) / kConnections;
  test::report_figures("load", "total",
                       "bytes-checked=" + std::to_string(bytes_checked) + " mismatches=" + std::to_string(mismatches) +
                           " peak-rss=" + kib_text(peak_rss_kib) + " peak-pss=" + kib_text(peak_pss_kib) +
                           " per-connection=" + std::to_string(per_connection_kib) + "KiB echo-p50=" +
                           std::to_string(test::percentile(echoes_ms, 0.5)).substr(0, 5) + "ms echo-p99=" +
                           std::to_string(test::percentile(echoes_ms, 0.99)).substr(0, 5) + "ms echo-samples=" +
                           std::to_string(echoes_ms.size()) + " (sanitizer build)");
  EXPECT_EQ(mismatches, 0);
  EXPECT_FALSE(echoes_ms.empty()) << "no keystroke echo was timed under load";
}

}  // namespace
}  // namespace vlm
