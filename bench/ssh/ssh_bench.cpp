// SSH connections through the real host (vlm-headless), beside OpenSSH's
// client measured in the same run against the same test sshd:
//   1. shell output: `cat` of a 256 MiB file in a shell ("ssh:data" events
//      decoded and counted) vs `ssh -tt` doing the same into /dev/null (its
//      own connect and exit, measured apart, taken off);
//   2. connect to first output: connect (public key) + shell until the first
//      "ssh:data", vs `ssh -tt -o KexAlgorithms=curve25519-sha256` until its
//      first output byte; median of 20 each;
//   3. 50 connections with one shell each in one host process: every shell
//      echoes a keystroke; memory per connection (RSS growth / 50), beside
//      the RSS of one OpenSSH client process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "support/bench_support.hpp"
#include "support/headless_client.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {
using vlm::bench::cpu_seconds;
using vlm::bench::require;
using vlm::bench::seconds_since;
using vlm::bench::median;
using namespace vlm;
using namespace std::chrono_literals;
using vlm::bench::Clock;
using nlohmann::json;

constexpr size_t kFileBytes = 256u * 1024 * 1024;
constexpr int kConnectRounds = 20;
constexpr int kConnections = 50;

// A child with a pipe on stdout (and stdin), for OpenSSH's client.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  Child(const std::vector<std::string>& argv, bool stdout_to_null) {
    int in_pipe[2];
    int out_pipe[2];
    require(::pipe2(in_pipe, O_CLOEXEC) == 0 && ::pipe2(out_pipe, O_CLOEXEC) == 0, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    if (stdout_to_null) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    require(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0, "spawn " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in = in_pipe[1];
    out = out_pipe[0];
  }
  ~Child() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool first_byte(std::chrono::milliseconds timeout) const {
    pollfd watch{out, POLLIN, 0};
    char byte;
    return ::poll(&watch, 1, static_cast<int>(timeout.count())) == 1 && ::read(out, &byte, 1) == 1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

std::vector<std::string> ssh_command(const test::Sshd& sshd, std::vector<std::string> extra) {
  std::vector<std::string> argv{"/usr/bin/ssh", "-tt", "-F", "/dev/null", "-i", sshd.client_key_path().string(),
                                "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-p",
                                std::to_string(sshd.port())};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The host process, with the sshd's key trusted and its client key as an
// identity in the vault.
struct Host {
  test::HeadlessClient client;
  json host;

  explicit Host(const test::Sshd& sshd) {
    host = bench::trust_sshd(client, sshd, sshd.port());
  }

  std::string connect() {
    return bench::connect(client, host);
  }
  std::string shell(const std::string& conn) {
    const auto answer = client.call("ssh_shell", {{"connId", conn}, {"cols", 120}, {"rows", 32}}, 60s);
    require(answer.ok, "ssh_shell: " + answer.error);
    return answer.value;
  }
  void write(const std::string& chan, const std::string& text) {
    require(client.call("ssh_write", {{"chanId", chan}, {"data", base64_encode(text)}}).ok, "ssh_write");
  }
  // The next "ssh:data" of `chan`, decoded.
  std::string next_output(const std::string& chan, std::chrono::milliseconds timeout = 60s) {
    const auto event = client.await_event("ssh:data", [&](const test::Event& e) { return e.payload["id"] == chan; },
                                          timeout);
    return *base64_decode(event.payload["data"].get<std::string>());
  }
};

void shell_output(const test::Sshd& sshd) {
  const auto file = sshd.home_dir() / "big.txt";
  {
    std::string line;
    for (int i = 0; i < 15; ++i) line += "0123456789";
    line += "abcdefghijklmnopqrstuvwxyz\n";  // 177 bytes of plain text
    std::string block;
    while (block.size() < 1024 * 1024) block += line;
    std::ofstream out(file, std::ios::binary);
    for (size_t written = 0; written < kFileBytes; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileBytes - written)));
    }
  }
  const std::string command = "stty -echo; cat " + file.string() + "; echo EN''D-OF-CAT\n";

  // Ours: from the command to the marker, every byte decoded.
  double ours = 0;
  double ours_host_cpu = 0;
  double ours_driver_cpu = 0;
  size_t received = 0;
  size_t events = 0;
  {
    Host host(sshd);
    const auto conn = host.connect();
    const auto chan = host.shell(conn);
    host.next_output(chan);  // the prompt
    const double host_cpu = cpu_seconds(host.client.process().pid());
    const double driver_cpu = cpu_seconds(::getpid());
    const auto start = Clock::now();
    host.write(chan, command);
    // Reads the event lines as they come, without a JSON parse of each:
    // the driver must not be slower than the host it measures.
    const std::string prefix = R"({"event":"ssh:data","payload":{"id":")" + chan + R"(","data":")";
    std::string tail;
    for (;;) {
      const auto line = host.client.read_line(60s);
      require(line.has_value(), "ssh:data");
      if (line->rfind(prefix, 0) != 0) continue;
      const auto end = line->find('"', prefix.size());
      auto chunk = base64_decode(std::string_view(*line).substr(prefix.size(), end - prefix.size()));
      require(chunk.ok(), "Base64 of ssh:data");
      received += chunk->size();
      ++events;
      tail += chunk->substr(chunk->size() > 64 ? chunk->size() - 64 : 0);
      if (tail.find("END-OF-CAT") != std::string::npos) break;
      if (tail.size() > 128) tail.erase(0, tail.size() - 64);
    }
    ours = seconds_since(start);
    ours_host_cpu = cpu_seconds(host.client.process().pid()) - host_cpu;
    ours_driver_cpu = cpu_seconds(::getpid()) - driver_cpu;
    host.client.call("ssh_disconnect", {{"connId", conn}});
  }

  // OpenSSH: the same cat into /dev/null, less its own connect and exit.
  std::vector<double> overheads;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    Child child(ssh_command(sshd, {"vlmtest@127.0.0.1", "true"}), true);
    child.wait();
    overheads.push_back(seconds_since(start));
  }
  const auto start = Clock::now();
  Child child(ssh_command(sshd, {"vlmtest@127.0.0.1", "stty -echo; cat " + file.string()}), true);
  require(child.wait() == 0, "ssh cat");
  const double theirs = seconds_since(start) - median(overheads);
  std::filesystem::remove(file);

  const double mib = static_cast<double>(kFileBytes) / (1024 * 1024);
  std::printf("shell output (cat 256 MiB through a pty):\n");
  std::printf("  ours     %7.1f MiB/s  (%.2f s; %zu bytes of output in %zu events decoded; CPU: host %.2f s, test driver %.2f s)\n",
              mib / ours, ours, received, events, ours_host_cpu, ours_driver_cpu);
  std::printf("  ssh -tt  %7.1f MiB/s  (%.2f s after its %.0f ms connect+exit)\n", mib / theirs, theirs,
              median(overheads) * 1000);
  std::printf("  ratio    %7.2fx (aim >= 0.9x)\n", theirs / ours);
}

void connect_to_first_output(const test::Sshd& sshd) {
  std::vector<double> ours;
  {
    Host host(sshd);
    for (int i = 0; i < kConnectRounds; ++i) {
      const auto start = Clock::now();
      const auto conn = host.connect();
      const auto chan = host.shell(conn);
      host.next_output(chan);
      ours.push_back(seconds_since(start) * 1000);
      host.client.call("ssh_disconnect", {{"connId", conn}});
    }
  }
  std::vector<double> theirs;
  for (int i = 0; i < kConnectRounds; ++i) {
    const auto start = Clock::now();
    Child child(ssh_command(sshd, {"-o", "KexAlgorithms=curve25519-sha256", "vlmtest@127.0.0.1"}), false);
    require(child.first_byte(30s), "ssh first output");
    theirs.push_back(seconds_since(start) * 1000);
  }
  std::printf("connect to first output (public key, median of %d):\n", kConnectRounds);
  std::printf("  ours     %7.1f ms\n", median(ours));
  std::printf("  ssh -tt  %7.1f ms (curve25519-sha256, process start included)\n", median(theirs));
  std::printf("  ratio    %7.2fx (aim <= 1.0x)\n", median(ours) / median(theirs));
}

void many_connections(const test::Sshd& sshd) {
  Host host(sshd);
  // Warm up the process (pool threads, libssh and OpenSSL state).
  const auto warm = host.connect();
  host.client.call("ssh_disconnect", {{"connId", warm}});
  const long before = rss_kib(host.client.process().pid());

  std::vector<int64_t> pending;
  for (int i = 0; i < kConnections; ++i) pending.push_back(host.client.send("ssh_connect", {{"host", host.host}}));
  std::vector<std::string> conns;
  for (const auto id : pending) {
    const auto answer = host.client.await(id, 120s);
    require(answer.ok, "ssh_connect: " + answer.error);
    conns.push_back(answer.value);
  }
  std::vector<std::string> chans;
  for (const auto& conn : conns) chans.push_back(host.shell(conn));
  for (const auto& chan : chans) host.next_output(chan);  // prompts
  const long after = rss_kib(host.client.process().pid());

  std::vector<double> echoes;
  for (const auto& chan : chans) {
    const auto start = Clock::now();
    host.write(chan, "x");
    while (host.next_output(chan).find('x') == std::string::npos) {
    }
    echoes.push_back(seconds_since(start) * 1000);
  }
  for (const auto& conn : conns) host.client.call("ssh_disconnect", {{"connId", conn}});

  Child ssh(ssh_command(sshd, {"vlmtest@127.0.0.1"}), false);
  require(ssh.first_byte(30s), "ssh shell");
  const long ssh_rss = rss_kib(ssh.pid);

  std::printf("%d connections with one shell each, one host process:\n", kConnections);
  std::printf("  keystroke echo  median %.2f ms, max %.2f ms\n", median(echoes),
              *std::max_element(echoes.begin(), echoes.end()));
  std::printf("  memory          ours %.0f KiB per connection (RSS %ld -> %ld KiB)\n",
              static_cast<double>(after - before) / kConnections, before, after);
  std::printf("                  ssh  %ld KiB RSS for one connection (one process each)\n", ssh_rss);
}

}  // namespace

int main() {
  test::TempHome home;
  auto sshd = test::Sshd::start();
  if (!sshd) {
    std::printf("ssh_bench skipped: %s\n", test::Sshd::unavailable_reason().c_str());
    return 0;
  }
  connect_to_first_output(*sshd);
  many_connections(*sshd);
  shell_output(*sshd);
  return 0;
}
