// SFTP transfers through the real host (vlm-headless) beside OpenSSH's sftp
// client (`sftp -b`, its own connect and exit measured apart and taken off),
// in the same run against the same test sshd:
//   1. a 1 GiB download and a 1 GiB upload over loopback;
//   2. the same at a 20 ms round trip, both clients through a relay that
//      delays each direction by 10 ms (support/delay_relay.hpp);
//   3. during our loopback downloads, a keystroke echoed by a shell on the
//      same connection, again and again: the 99th percentile and the worst.
// With ours, how busy the server was (support/server_load.hpp): near 100 %
// when its sshd or sftp-server set the speed.
// Machines run other work meanwhile: each transfer runs several times, ours
// and OpenSSH's in turn, and the best time of each counts.
// Files live in temporary directories and are deleted as soon as measured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "support/bench_support.hpp"
#include "support/delay_relay.hpp"
#include "support/headless_client.hpp"
#include "support/server_load.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_home.hpp"

namespace {
using vlm::bench::require;
using vlm::bench::seconds_since;
namespace fs = std::filesystem;
using namespace vlm;
using namespace std::chrono_literals;
using vlm::bench::Clock;
using vlm::bench::ServerLoad;
using nlohmann::json;

constexpr uint64_t kFileBytes = 1024ull * 1024 * 1024;
constexpr int kLoopbackRounds = 3;
constexpr int kDelayedRounds = 2;

double rate(double seconds) { return static_cast<double>(kFileBytes) / seconds / 1e6; }

// 1 GiB that does not compress: a random block, varied per copy.
void make_big_file(const fs::path& path) {
  constexpr size_t kBlock = 16 * 1024 * 1024;
  std::vector<uint64_t> block(kBlock / 8);
  std::mt19937_64 random(2024);
  for (auto& word : block) word = random();
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> copy(block.size());
  for (uint64_t n = 0; n < kFileBytes / kBlock; ++n) {
    for (size_t i = 0; i < block.size(); ++i) copy[i] = block[i] ^ (n * 0x9E3779B97F4A7C15ull);
    out.write(reinterpret_cast<const char*>(copy.data()), static_cast<std::streamsize>(kBlock));
  }
}

// Same size, and the same bytes at a few places.
bool same_file(const fs::path& a, const fs::path& b) {
  if (!fs::exists(a) || !fs::exists(b) || fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream in_a(a, std::ios::binary);
  std::ifstream in_b(b, std::ios::binary);
  std::string piece_a(4096, '\0');
  std::string piece_b(4096, '\0');
  for (uint64_t at = 0; at + 4096 <= kFileBytes; at += kFileBytes / 16 - 4096) {
    in_a.seekg(static_cast<std::streamoff>(at));
    in_b.seekg(static_cast<std::streamoff>(at));
    in_a.read(piece_a.data(), 4096);
    in_b.read(piece_b.data(), 4096);
    if (piece_a != piece_b) return false;
  }
  return true;
}

// The host process, with the sshd's key trusted under `port` and its client
// key as an identity.
struct Host {
  test::HeadlessClient client;
  json host;
  std::string conn;

  Host(const test::Sshd& sshd, uint16_t port) {
    host = bench::trust_sshd(client, sshd, port);
    conn = bench::connect(client, host);
    // The session is made before anything is timed.
    require(client.call("sftp_canonicalize", {{"connId", conn}, {"path", "."}}).ok, "sftp_canonicalize");
  }

  double transfer(const std::string& command, const json& args) {
    json with_conn = args;
    with_conn["connId"] = conn;
    const auto start = Clock::now();
    const auto answer = client.call(command, with_conn, 600s);
    const double seconds = seconds_since(start);
    require(answer.ok, command + ": " + answer.error);
    require(answer.value == kFileBytes, command + " byte count");
    return seconds;
  }
};

struct EchoTimes {
  double seconds = 0;  // the download's
  std::vector<double> echoes_ms;
};

// Our download while a shell on the same connection echoes one keystroke
// after another (a new shell each time).
EchoTimes download_with_echoes(Host& host, const std::string& remote, const std::string& local) {
  const auto shell = host.client.call("ssh_shell", {{"connId", host.conn}, {"cols", 120}, {"rows", 32}}, 60s);
  require(shell.ok, "ssh_shell: " + shell.error);
  const std::string chan = shell.value;
  auto has_x = [&](const test::Event& event) {
    if (event.payload["id"] != chan) return false;
    auto bytes = base64_decode(event.payload["data"].get<std::string>());
    return bytes && bytes->find('x') != std::string::npos;
  };
  // The prompt, then one echo before timing: the shell is ready.
  host.client.await_event("ssh:data", [&](const test::Event& e) { return e.payload["id"] == chan; }, 30s);
  host.client.send("ssh_write", {{"chanId", chan}, {"data", base64_encode("x")}});
  host.client.await_event("ssh:data", has_x, 30s);

  EchoTimes times;
  const auto start = Clock::now();
  const auto id = host.client.send("sftp_download", {{"connId", host.conn}, {"remote", remote}, {"local", local}});
  for (;;) {
    try {
      const auto answer = host.client.await(id, 0ms);
      times.seconds = seconds_since(start);
      require(answer.ok, "sftp_download: " + answer.error);
      require(answer.value == kFileBytes, "sftp_download byte count");
      break;
    } catch (const std::runtime_error&) {
    }
    const auto typed = Clock::now();
    host.client.send("ssh_write", {{"chanId", chan}, {"data", base64_encode("x")}});
    host.client.await_event("ssh:data", has_x, 30s);
    times.echoes_ms.push_back(seconds_since(typed) * 1000);
    std::this_thread::sleep_for(5ms);
  }
  host.client.call("ssh_write", {{"chanId", chan}, {"data", base64_encode("\x15")}});
  host.client.call("ssh_close_chan", {{"chanId", chan}});
  return times;
}

// OpenSSH's sftp running one batch; seconds from start to exit.
double openssh_batch(const test::Sshd& sshd, uint16_t port, const fs::path& dir, const std::string& batch) {
  const fs::path file = dir / "batch";
  test::write_text(file, batch + "\n");
  const std::vector<std::string> argv{"/usr/bin/sftp", "-b", file.string(), "-F", "/dev/null", "-i",
                                      sshd.client_key_path().string(), "-o", "IdentitiesOnly=yes", "-o",
                                      "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                      "BatchMode=yes", "-o", "LogLevel=ERROR", "-P", std::to_string(port),
                                      sshd.user() + "@127.0.0.1"};
  const auto start = Clock::now();
  const auto result = test::run_program(argv);
  const double seconds = seconds_since(start);
  require(result.status == 0, "sftp -b " + batch);
  return seconds;
}

double openssh_overhead(const test::Sshd& sshd, uint16_t port, const fs::path& dir) {
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(openssh_batch(sshd, port, dir, "pwd"));
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

struct Pair {
  double ours_down = 1e9, theirs_down = 1e9, ours_up = 1e9, theirs_up = 1e9;
  double ours_down_server = 0, ours_up_server = 0;  // of our best runs (ServerLoad::busiest_share)
};

void print_pair(const char* what, double ours, double ours_server, double theirs, const char* aim) {
  std::printf("  %-9s ours %7.1f MB/s (%5.2f s, server %3.0f%%)   sftp -b %7.1f MB/s (%5.2f s)   ratio %5.2fx %s\n", what,
              rate(ours), ours, 100 * ours_server, rate(theirs), theirs, theirs / ours, aim);
}

// Runs one of our transfers (`run` answers its seconds) and keeps it in
// `best` (with how busy the server was) when it is the fastest so far.
template <class Run>
void keep_fastest(double& best, double& best_server, Run run) {
  const ServerLoad server;
  const double seconds = run();
  if (seconds >= best) return;
  best = seconds;
  best_server = server.busiest_share(seconds);
}

// Both directions for both clients through `port`, `rounds` times in turn
// (other work on the machine comes and goes): the best time of each. Our
// download goes through `our_download` (with or without echoes).
template <class OurDownload>
Pair measure(const test::Sshd& sshd, uint16_t port, const fs::path& dir, int rounds, OurDownload our_download) {
  const fs::path big = sshd.home_dir() / "big";
  const fs::path local = dir / "local";
  const fs::path up = sshd.home_dir() / "up";
  Pair best;
  Host host(sshd, port);
  const double overhead = openssh_overhead(sshd, port, dir);
  for (int round = 0; round < rounds; ++round) {
    keep_fastest(best.ours_down, best.ours_down_server, [&] { return our_download(host, big.string(), local.string()); });
    require(same_file(big, local), "our download's bytes");
    fs::remove(local);
    best.theirs_down =
        std::min(best.theirs_down, openssh_batch(sshd, port, dir, "get " + big.string() + " " + local.string()) - overhead);
    require(same_file(big, local), "sftp get's bytes");

    keep_fastest(best.ours_up, best.ours_up_server,
                 [&] { return host.transfer("sftp_upload", {{"local", local.string()}, {"remote", up.string()}}); });
    require(same_file(local, up), "our upload's bytes");
    fs::remove(up);
    best.theirs_up =
        std::min(best.theirs_up, openssh_batch(sshd, port, dir, "put " + local.string() + " " + up.string()) - overhead);
    require(same_file(local, up), "sftp put's bytes");
    fs::remove(up);
    fs::remove(local);
  }
  host.client.call("ssh_disconnect", {{"connId", host.conn}});
  return best;
}

double percentile(std::vector<double> samples, double share) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<size_t>(share * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

}  // namespace

int main() {
  test::TempHome home;
  auto sshd = test::Sshd::start();
  if (!sshd) {
    std::printf("sftp_bench skipped: %s\n", test::Sshd::unavailable_reason().c_str());
    return 0;
  }
  const fs::path big = sshd->home_dir() / "big";
  make_big_file(big);

  std::vector<double> echoes_ms;
  const Pair loopback = measure(*sshd, sshd->port(), home.root(), kLoopbackRounds,
                                [&](Host& host, const std::string& remote, const std::string& local) {
                                  const EchoTimes run = download_with_echoes(host, remote, local);
                                  echoes_ms.insert(echoes_ms.end(), run.echoes_ms.begin(), run.echoes_ms.end());
                                  return run.seconds;
                                });
  Pair delayed;
  {
    bench::DelayRelay relay(sshd->port(), 10ms);
    delayed = measure(*sshd, relay.port(), home.root(), kDelayedRounds,
                      [](Host& host, const std::string& remote, const std::string& local) {
                        return host.transfer("sftp_download", {{"remote", remote}, {"local", local}});
                      });
  }
  fs::remove(big);

  std::printf("1 GiB over loopback (best of %d):\n", kLoopbackRounds);
  print_pair("download", loopback.ours_down, loopback.ours_down_server, loopback.theirs_down, "(aim >= 1.0x)");
  print_pair("upload", loopback.ours_up, loopback.ours_up_server, loopback.theirs_up, "(aim >= 1.0x)");
  std::printf("1 GiB at a 20 ms round trip (relay, 10 ms each way; best of %d):\n", kDelayedRounds);
  print_pair("download", delayed.ours_down, delayed.ours_down_server, delayed.theirs_down, "(aim >= 1.5x)");
  print_pair("upload", delayed.ours_up, delayed.ours_up_server, delayed.theirs_up, "(aim >= 1.0x)");
  std::printf("keystroke echo of a shell on the same connection during our loopback downloads (%zu keystrokes):\n",
              echoes_ms.size());
  if (!echoes_ms.empty()) {
    std::printf("  p50 %.1f ms, p99 %.1f ms, worst %.1f ms (aim p99 < 50 ms)\n", percentile(echoes_ms, 0.5),
                percentile(echoes_ms, 0.99), *std::max_element(echoes_ms.begin(), echoes_ms.end()));
  }
  return 0;
}
