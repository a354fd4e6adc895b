// Port forwards through the real host (vlm-headless), beside OpenSSH's
// client (`ssh -L`, `ssh -D`) measured in the same run against the same
// test sshd, both to a loopback server of this program:
//   1. throughput of 1 GiB through a local forward and through SOCKS5, each
//      direction (client to destination, destination to client), ours and
//      theirs in turns, the fastest of two each, with the CPU time the
//      forwarding process used and how busy the server was (a transfer
//      whose sshd was on a CPU nearly all the time went at the server's
//      speed, support/server_load.hpp);
//   2. 200 SOCKS5 clients at once, each sending 1 MiB and reading it back
//      from an echo server: every byte compared, peak memory (VmHWM) of the
//      forwarding process printed.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "forward/tcp_peers.hpp"
#include "support/bench_support.hpp"
#include "support/headless_client.hpp"
#include "support/server_load.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {
using vlm::bench::cpu_seconds;
using vlm::bench::require;
using vlm::bench::seconds_since;
using namespace vlm;
using namespace std::chrono_literals;
using vlm::bench::Clock;
using vlm::bench::ServerLoad;
using nlohmann::json;

constexpr size_t kBulkBytes = size_t{1} << 30;
constexpr int kClients = 200;
constexpr size_t kClientBytes = size_t{1} << 20;

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// The destinations: one server that takes bytes until the end and counts
// them, one that sends kBulkBytes, and an echo server.
struct Destinations {
  std::atomic<size_t> sunk{0};
  std::atomic<bool> sink_done{false};
  test::LoopbackServer sink{[this](int fd) {
    std::vector<char> buffer(256 * 1024);
    size_t total = 0;
    for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += static_cast<size_t>(got);
    sunk = total;
    sink_done = true;
  }};
  test::LoopbackServer source{[](int fd) {
    const std::string block = test::random_bytes(256 * 1024, 7);
    for (size_t sent = 0; sent < kBulkBytes; sent += block.size()) {
      if (!test::send_all(fd, block)) return;
    }
    ::shutdown(fd, SHUT_WR);
    char byte;
    ::recv(fd, &byte, 1, 0);  // until the client is done
  }};
  test::LoopbackServer echo{test::echo};
};

// How a client reaches a destination: straight to a forward's port, or
// through a SOCKS5 forward.
struct Route {
  uint16_t port = 0;
  bool socks = false;
};

int open_route(const Route& route, uint16_t destination) {
  const int fd = test::connect_loopback(route.port);
  require(fd >= 0, "connect to the forward");
  if (route.socks) {
    require(test::send_all(fd, test::socks5_greeting() + test::socks5_connect_ipv4("127.0.0.1", destination)),
            "SOCKS5 request");
    require(test::read_exact(fd, 12) == std::string(test::kSocks5Choice) + std::string(test::kSocks5Success),
            "SOCKS5 replies");
  }
  return fd;
}

struct Measured {
  double seconds = 0;
  double cpu = 0;     // of the forwarding process
  double server = 0;  // share of the time the busiest server process was on a CPU
};

Measured upload(Destinations& to, const Route& route, pid_t forwarder) {
  to.sink_done = false;
  const std::string block = test::random_bytes(256 * 1024, 8);
  const ServerLoad server;
  const double cpu = cpu_seconds(forwarder);
  const auto start = Clock::now();
  const int fd = open_route(route, to.sink.port());
  for (size_t sent = 0; sent < kBulkBytes; sent += block.size()) require(test::send_all(fd, block), "upload");
  ::shutdown(fd, SHUT_WR);
  while (!to.sink_done) std::this_thread::sleep_for(1ms);
  Measured measured{seconds_since(start), cpu_seconds(forwarder) - cpu};
  measured.server = server.busiest_share(measured.seconds);
  ::close(fd);
  require(to.sunk == kBulkBytes, "upload byte count");
  return measured;
}

Measured download(Destinations& from, const Route& route, pid_t forwarder) {
  const ServerLoad server;
  const double cpu = cpu_seconds(forwarder);
  const auto start = Clock::now();
  const int fd = open_route(route, from.source.port());
  std::vector<char> buffer(256 * 1024);
  size_t total = 0;
  for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += static_cast<size_t>(got);
  Measured measured{seconds_since(start), cpu_seconds(forwarder) - cpu};
  measured.server = server.busiest_share(measured.seconds);
  ::close(fd);
  require(total == kBulkBytes, "download byte count");
  return measured;
}

// kClients SOCKS5 clients at once, each on its own thread: 1 MiB sent,
// the echo read back and compared. Returns the clients that failed.
int many_clients(Destinations& to, uint16_t socks_port) {
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string payload = test::random_bytes(kClientBytes, 1000 + static_cast<uint32_t>(i));
      const int fd = test::connect_loopback(socks_port);
      bool ok = fd >= 0 && test::send_all(fd, test::socks5_greeting() + test::socks5_connect_ipv4("127.0.0.1", to.echo.port())) &&
                test::read_exact(fd, 12, 60s) == std::string(test::kSocks5Choice) + std::string(test::kSocks5Success);
      ok = ok && test::exchange(fd, payload, 120s) == payload;
      if (fd >= 0) ::close(fd);
      if (!ok) ++failed;
    });
  }
  for (auto& client : clients) client.join();
  return failed.load();
}

// ---- ours: the host process ----

struct OurHost {
  test::HeadlessClient client;
  std::string conn;

  explicit OurHost(const test::Sshd& sshd) {
    const json host = bench::trust_sshd(client, sshd, sshd.port());
    conn = bench::connect(client, host);
  }
  uint16_t forward(const std::string& kind, uint16_t target = 0) {
    json rule = {{"id", kind}, {"kind", kind}, {"bindAddr", "127.0.0.1"}, {"bindPort", 0}};
    if (target != 0) {
      rule["targetHost"] = "127.0.0.1";
      rule["targetPort"] = target;
    }
    const auto answer = client.call("forward_start", {{"connId", conn}, {"rule", rule}});
    require(answer.ok, "forward_start: " + answer.error);
    return answer.value["bindPort"];
  }
  pid_t pid() { return client.process().pid(); }
};

// ---- theirs: OpenSSH's client ----

bool port_taken(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

class OpenSsh {
 public:
  // `ssh -N` with one forwarding option ("-L", "port:127.0.0.1:target" or
  // "-D", "port"); waits until the port accepts.
  OpenSsh(const test::Sshd& sshd, const std::string& option, const std::string& forwarding, uint16_t port) {
    const std::vector<std::string> argv{"/usr/bin/ssh", "-N", "-F", "/dev/null", "-i", sshd.client_key_path().string(),
                                        "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                        "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                                        "-o", "ExitOnForwardFailure=yes", "-p", std::to_string(sshd.port()), option,
                                        forwarding, sshd.user() + "@127.0.0.1"};
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    require(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) == 0, "spawn ssh");
    posix_spawn_file_actions_destroy(&actions);
    // Listening once the port cannot be bound (a probing connection would
    // be forwarded to the destination).
    for (int i = 0; i < 1000; ++i) {
      if (port_taken(port)) return;
      std::this_thread::sleep_for(10ms);
    }
    require(false, "ssh " + option + " listening");
  }
  ~OpenSsh() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

uint16_t free_port() { return test::closed_port(); }

void print_pair(const char* what, const Measured& ours, const Measured& theirs, const char* peer) {
  const double mb = static_cast<double>(kBulkBytes) / 1e6;
  std::printf("  %-25s ours %6.1f MB/s (CPU %.2f s, server %3.0f%%)   %s %6.1f MB/s (CPU %.2f s, server %3.0f%%)   ratio %.2fx\n",
              what, mb / ours.seconds, ours.cpu, 100 * ours.server, peer, mb / theirs.seconds, theirs.cpu,
              100 * theirs.server, theirs.seconds / ours.seconds);
}

Measured faster(const Measured& a, const Measured& b) { return a.seconds <= b.seconds ? a : b; }

// One case: ours and OpenSSH's taken in turns, kRounds times each; the
// fastest of each is printed (other work on the machine only slows).
struct Case {
  const char* what;
  bool socks;
  bool upload;
};
constexpr int kRounds = 2;

void throughput(const test::Sshd& sshd, Destinations& destinations) {
  const Case cases[] = {{"local, to destination", false, true},
                        {"local, from destination", false, false},
                        {"SOCKS5, to destination", true, true},
                        {"SOCKS5, from destination", true, false}};
  OurHost host(sshd);
  const uint16_t to_sink = host.forward("local", destinations.sink.port());
  const uint16_t from_source = host.forward("local", destinations.source.port());
  const uint16_t socks = host.forward("dynamic");
  auto run = [&](const Case& c, const Route& route, pid_t forwarder) {
    return c.upload ? upload(destinations, route, forwarder) : download(destinations, route, forwarder);
  };
  std::printf("throughput, 1 GiB through one forward, fastest of %d (aim: ours >= OpenSSH, ratio >= 1;\n"
              "server: the share of the time its busiest process was on a CPU, near 100%% when it set the speed):\n",
              kRounds);
  for (const Case& c : cases) {
    std::optional<Measured> ours;
    std::optional<Measured> theirs;
    for (int round = 0; round < kRounds; ++round) {
      const Route our_route{c.socks ? socks : c.upload ? to_sink : from_source, c.socks};
      const Measured mine = run(c, our_route, host.pid());
      ours = ours ? faster(*ours, mine) : mine;
      const uint16_t port = free_port();
      const uint16_t target = c.upload ? destinations.sink.port() : destinations.source.port();
      OpenSsh ssh(sshd, c.socks ? "-D" : "-L",
                  c.socks ? std::to_string(port) : std::to_string(port) + ":127.0.0.1:" + std::to_string(target), port);
      const Measured other = run(c, {port, c.socks}, ssh.pid());
      theirs = theirs ? faster(*theirs, other) : other;
    }
    print_pair(c.what, *ours, *theirs, c.socks ? "ssh -D" : "ssh -L");
    std::fflush(stdout);
  }
}

void concurrent_clients(const test::Sshd& sshd, Destinations& destinations) {
  struct Run {
    int failed = 0;
    double seconds = 0;
    double cpu = 0;
    double server = 0;
    long before_kib = 0;
    long peak_kib = 0;
  };
  auto run = [&](pid_t forwarder, uint16_t port) {
    Run r;
    r.before_kib = status_kib(forwarder, "VmRSS");
    const ServerLoad server;
    const double cpu = cpu_seconds(forwarder);
    const auto start = Clock::now();
    r.failed = many_clients(destinations, port);
    r.seconds = seconds_since(start);
    r.cpu = cpu_seconds(forwarder) - cpu;
    r.server = server.busiest_share(r.seconds);
    r.peak_kib = status_kib(forwarder, "VmHWM");
    return r;
  };
  Run ours;
  {
    OurHost host(sshd);
    ours = run(host.pid(), host.forward("dynamic"));
  }
  const uint16_t port = free_port();
  OpenSsh ssh(sshd, "-D", std::to_string(port), port);
  const Run theirs = run(ssh.pid(), port);

  const double mb = 2.0 * kClients * static_cast<double>(kClientBytes) / 1e6;
  std::printf("%d SOCKS5 clients at once, 1 MiB each way each, every byte compared:\n", kClients);
  auto print = [&](const char* who, const Run& r) {
    std::printf("  %-7s %d of %d clients exact, %.2f s (%.0f MB/s, CPU %.2f s, server %.0f%%), peak memory %.1f MiB "
                "(VmHWM; %.1f MiB before)\n",
                who, kClients - r.failed, kClients, r.seconds, mb / r.seconds, r.cpu, 100 * r.server,
                r.peak_kib / 1024.0, r.before_kib / 1024.0);
  };
  print("ours", ours);
  print("ssh -D", theirs);
  require(ours.failed == 0, "every client of ours exact");
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  test::TempHome home;
  auto sshd = test::Sshd::start();
  if (!sshd) {
    std::printf("forward_bench skipped: %s\n", test::Sshd::unavailable_reason().c_str());
    return 0;
  }
  Destinations destinations;
  throughput(*sshd, destinations);
  concurrent_clients(*sshd, destinations);
  return 0;
}
