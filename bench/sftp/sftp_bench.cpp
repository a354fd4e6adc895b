// SFTP transfers through the real host (vlm-headless) beside OpenSSH's sftp
// client (`sftp -b`, its own connect and exit measured apart and taken off),
// in the same run against the same test sshd:
//   1. a 1 GiB download and a 1 GiB upload over loopback;
//   2. the same at a 20 ms round trip, both clients through a relay that
//      delays each direction by 10 ms (support/delay_relay.hpp);
//   3. during our loopback downloads, a keystroke echoed by a shell on the
//      same connection, again and again: the 99th percentile and the worst.
// Each transfer shows the CPU time its client used and, with ours, how
// busy the server was (support/server_load.hpp): near 100 % when its sshd
// or sftp-server set the speed.
// Machines run other work meanwhile: each transfer runs several times, ours
// and OpenSSH's in turn, and the best time of each counts.
// Files live in temporary directories and are deleted as soon as measured.
#include <sys/resource.h>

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
using vlm::bench::cpu_seconds;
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

// One transfer: its seconds and the CPU seconds its client used (ours: the
// host process; OpenSSH's: sftp and the ssh it runs); with ours also how
// busy the server was (ServerLoad::busiest_share).
struct Measured {
  double seconds = 1e9;
  double cpu = 0;
  double server = 0;
};

// CPU seconds of this program's children that have ended and were waited
// for: an sftp run's, with its ssh's.
double ended_children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// OpenSSH's sftp running one batch, from start to exit.
Measured openssh_batch(const test::Sshd& sshd, uint16_t port, const fs::path& dir, const std::string& batch) {
  const fs::path file = dir / "batch";
  test::write_text(file, batch + "\n");
  const std::vector<std::string> argv{"/usr/bin/sftp", "-b", file.string(), "-F", "/dev/null", "-i",
                                      sshd.client_key_path().string(), "-o", "IdentitiesOnly=yes", "-o",
                                      "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                      "BatchMode=yes", "-o", "LogLevel=ERROR", "-P", std::to_string(port),
                                      sshd.user() + "@127.0.0.1"};
  const double cpu = ended_children_cpu();
  const auto start = Clock::now();
  const auto result = test::run_program(argv);
  Measured measured{seconds_since(start), ended_children_cpu() - cpu};
  require(result.status == 0, "sftp -b " + batch);
  return measured;
}

// What sftp's own connect and exit take (the median of three empty runs),
// to take off each of its transfers.
Measured openssh_overhead(const test::Sshd& sshd, uint16_t port, const fs::path& dir) {
  std::vector<Measured> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(openssh_batch(sshd, port, dir, "pwd"));
  std::sort(runs.begin(), runs.end(), [](const Measured& a, const Measured& b) { return a.seconds < b.seconds; });
  return runs[1];
}

void keep_faster(Measured& best, const Measured& run) {
  if (run.seconds < best.seconds) best = run;
}

// Runs one of our transfers (`run` answers its seconds).
template <class Run>
Measured ours(pid_t host, Run run) {
  const ServerLoad server;
  const double cpu = cpu_seconds(host);
  Measured measured{run(), 0, 0};
  measured.cpu = cpu_seconds(host) - cpu;
  measured.server = server.busiest_share(measured.seconds);
  return measured;
}

Measured theirs(const test::Sshd& sshd, uint16_t port, const fs::path& dir, const std::string& batch,
                const Measured& overhead) {
  const Measured run = openssh_batch(sshd, port, dir, batch);
  return {run.seconds - overhead.seconds, run.cpu - overhead.cpu, 0};
}

struct Pair {
  Measured ours_down, theirs_down, ours_up, theirs_up;
};

void print_pair(const char* what, const Measured& ours, const Measured& theirs, const char* aim) {
  std::printf("  %-9s ours %7.1f MB/s (%5.2f s, CPU %.2f s, server %3.0f%%)   sftp -b %7.1f MB/s (%5.2f s, CPU %.2f s)   "
              "ratio %5.2fx %s\n",
              what, rate(ours.seconds), ours.seconds, ours.cpu, 100 * ours.server, rate(theirs.seconds), theirs.seconds,
              theirs.cpu, theirs.seconds / ours.seconds, aim);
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
  const pid_t pid = host.client.process().pid();
  const Measured overhead = openssh_overhead(sshd, port, dir);
  for (int round = 0; round < rounds; ++round) {
    keep_faster(best.ours_down, ours(pid, [&] { return our_download(host, big.string(), local.string()); }));
    require(same_file(big, local), "our download's bytes");
    fs::remove(local);
    keep_faster(best.theirs_down, theirs(sshd, port, dir, "get " + big.string() + " " + local.string(), overhead));
    require(same_file(big, local), "sftp get's bytes");

    keep_faster(best.ours_up, ours(pid, [&] {
                  return host.transfer("sftp_upload", {{"local", local.string()}, {"remote", up.string()}});
                }));
    require(same_file(local, up), "our upload's bytes");
    fs::remove(up);
    keep_faster(best.theirs_up, theirs(sshd, port, dir, "put " + local.string() + " " + up.string(), overhead));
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
  print_pair("download", loopback.ours_down, loopback.theirs_down, "(aim >= 1.0x)");
  print_pair("upload", loopback.ours_up, loopback.theirs_up, "(aim >= 1.0x)");
  std::printf("1 GiB at a 20 ms round trip (relay, 10 ms each way; best of %d):\n", kDelayedRounds);
  print_pair("download", delayed.ours_down, delayed.theirs_down, "(aim >= 1.5x)");
  print_pair("upload", delayed.ours_up, delayed.theirs_up, "(aim >= 1.0x)");
  std::printf("keystroke echo of a shell on the same connection during our loopback downloads (%zu keystrokes):\n",
              echoes_ms.size());
  if (!echoes_ms.empty()) {
    std::printf("  p50 %.1f ms, p99 %.1f ms, worst %.1f ms (aim p99 < 50 ms)\n", percentile(echoes_ms, 0.5),
                percentile(echoes_ms, 0.99), *std::max_element(echoes_ms.begin(), echoes_ms.end()));
  }
  return 0;
}
