// Known hosts sent at once, as the first sync pull of a large account sends
// them, through the real host (vlm-headless):
//   1. N knownhost_add of distinct hosts into an empty known_hosts.json;
//   2. N forget_known_host of the same entries;
// beside the vault's group write in the same run, N save_host of distinct
// hosts into an empty vault.json. For each burst: the time until every
// request is answered, and how long a synchronous command (forward_active,
// sent every 20 ms while the burst is being answered, as a page keeps
// calling) waited for its answer, counted from the moment it was sent.
// The aims: each burst answered within 30 s, no such wait over 500 ms.
//
//   bench/run known_hosts_bench [N ...]      (default 10000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_support.hpp"
#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace {
using namespace vlm;
using namespace std::chrono_literals;
using vlm::bench::Clock;
using vlm::bench::median;
using vlm::bench::require;
using nlohmann::json;

constexpr auto kProbeEvery = 20ms;
constexpr int kLinesPerWrite = 64;

std::string host_name(int i) { return "host-" + std::to_string(i) + ".example.org"; }

json known_host(int i) {
  const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAI" + std::to_string(1000000 + i) + "qWz3RkYhT0bXv8LmNc2oPdEfGsAiJu";
  return {{"host", host_name(i)}, {"port", 22},
          {"keyType", "ssh-ed25519"}, {"key", "ssh-ed25519 " + key},
          {"fingerprint", "SHA256:" + std::to_string(1000000 + i) + "Kq1w2e3r4t5y6u7i8o9p0aSdFgHjKlZxCvB"}};
}

json saved_host(int i) {
  return {{"id", "host-" + std::to_string(i) + "-7f3c2a9e-4b1d-4c8e-9a6f"},
          {"label", "server " + std::to_string(i)},
          {"hostname", host_name(i)},
          {"username", "deploy"},
          {"tags", {"prod", "eu-west"}}};
}

struct BurstFigures {
  double answered_s = 0;
  std::vector<double> sync_waits_ms;
};

// Sends `requests` (command, arguments) at once and a synchronous probe every
// 20 ms until the last of them is answered; every request must succeed.
BurstFigures run_burst(test::HeadlessClient& client, const std::string& cmd, const std::vector<json>& args) {
  test::ChildProcess& process = client.process();
  std::mutex input;  // whole lines, one writer at a time
  std::mutex probes_mutex;
  std::vector<Clock::time_point> probe_sent;
  std::atomic<bool> burst_answered{false};
  const auto start = Clock::now();

  // The burst goes in pieces of whole lines, so a probe can be sent between
  // them; a probe's time counts from when the page would have sent it, also
  // while the host is not reading (a full pipe is the host's wait).
  std::thread sender([&] {
    for (size_t at = 0; at < args.size();) {
      std::string lines;
      for (int n = 0; n < kLinesPerWrite && at < args.size(); ++n, ++at) {
        lines += json{{"id", at}, {"cmd", cmd}, {"args", args[at]}}.dump() + "\n";
      }
      std::lock_guard lock(input);
      process.write(lines);
    }
  });
  std::thread prober([&] {
    for (auto next = Clock::now(); !burst_answered; next += kProbeEvery) {
      std::this_thread::sleep_until(next);
      size_t id = 0;
      {
        std::lock_guard lock(probes_mutex);
        id = probe_sent.size();
        probe_sent.push_back(Clock::now());
      }
      std::lock_guard lock(input);
      process.write(json{{"id", "probe-" + std::to_string(id)}, {"cmd", "forward_active"}}.dump() + "\n");
    }
  });

  BurstFigures figures;
  size_t answered = 0;
  size_t probes_answered = 0;
  for (;;) {
    {
      std::lock_guard lock(probes_mutex);
      if (burst_answered && probes_answered == probe_sent.size()) break;
    }
    const auto line = process.read_line(10min);
    require(line.has_value(), cmd + ": an answer within 10 minutes");
    const json message = json::parse(*line);
    if (message.contains("event")) continue;
    require(message.value("ok", false), cmd + ": " + *line);
    if (message["id"].is_string()) {
      const size_t probe = std::stoul(message["id"].get<std::string>().substr(6));
      std::lock_guard lock(probes_mutex);
      figures.sync_waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - probe_sent[probe]).count());
      ++probes_answered;
      continue;
    }
    if (++answered == args.size()) {
      figures.answered_s = bench::seconds_since(start);
      burst_answered = true;
      // The prober may have just sent one more: wait for its answer too.
      prober.join();
    }
  }
  sender.join();
  return figures;
}

void print_line(const char* what, const BurstFigures& figures) {
  const auto& waits = figures.sync_waits_ms;
  std::printf("%-28s answered %8.2f s   synchronous waits: longest %9.1f ms, median %7.1f ms (%zu)\n", what,
              figures.answered_s, *std::max_element(waits.begin(), waits.end()), median(waits), waits.size());
}

void run(int count) {
  test::TempHome home;
  test::HeadlessClient client;
  std::vector<json> adds, forgets, saves;
  for (int i = 0; i < count; ++i) {
    adds.push_back({{"item", known_host(i)}});
    forgets.push_back({{"host", host_name(i)}, {"port", 22}, {"keyType", "ssh-ed25519"}});
    saves.push_back({{"item", saved_host(i)}});
  }
  std::printf("%d requests sent at once, a synchronous forward_active every %lld ms meanwhile:\n", count,
              static_cast<long long>(kProbeEvery.count()));
  const BurstFigures added = run_burst(client, "knownhost_add", adds);
  require(client.call("list_known_hosts", json::object(), 5min).value.size() == static_cast<size_t>(count),
          "every entry listed");
  print_line("knownhost_add, empty file", added);
  const BurstFigures forgotten = run_burst(client, "forget_known_host", forgets);
  require(client.call("list_known_hosts", json::object(), 5min).value.empty(), "no entry left");
  print_line("forget_known_host, all", forgotten);
  const BurstFigures saved = run_burst(client, "save_host", saves);
  require(client.call("get_vault", json::object(), 5min).value["hosts"].size() == static_cast<size_t>(count),
          "every host saved");
  print_line("save_host (vault), empty", saved);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts.push_back(10000);
  for (const int count : counts) run(count);
  std::printf("aims: every burst answered within 30 s; no synchronous wait over 500 ms\n");
  return 0;
}
