// One real host process (vlm-headless) under load, for the load and churn
// tests: many calls in flight, shell and terminal output gathered per
// channel, and what the process holds sampled while it works.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_client.hpp"
#include "support/process_stats.hpp"
#include "support/sshd_fixture.hpp"

namespace vlm::test {

// Sanitizer options for a process whose resident size is measured: its
// allocator hands freed memory back soon, so that the size can come back
// after load (the test build's sanitizer otherwise keeps 256 MiB of freed
// blocks in quarantine).
inline constexpr char kLeanAllocatorOptions[] =
    "quarantine_size_mb=16:thread_local_quarantine_size_kb=256:allocator_release_to_os_interval_ms=100";

class HostSession {
 public:
  // A driver with the lean allocator options.
  HostSession();

  pid_t pid() { return client_.process().pid(); }

  int64_t send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // The answer to `id`; throws on a failure or when it does not come in time.
  nlohmann::json await(int64_t id, std::chrono::seconds timeout = std::chrono::seconds(120));
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // The error text of a call expected to fail.
  std::string call_error(const std::string& cmd, const nlohmann::json& args);

  // Trusts the sshd's key and answers a host record that signs in with its
  // password.
  nlohmann::json trust(const Sshd& sshd);

  // Output of a shell ("ssh:data") or local terminal ("pty:data") so far.
  std::string& output(const std::string& channel) { return output_[channel]; }
  // Reads lines until `done` holds or the time-out passes (throws then).
  void pump_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(120));

  // Closes the driver's input and waits for its end (see HeadlessClient).
  HeadlessClient& client() { return client_; }

 private:
  // Reads one line and files it; false when none came within `wait`.
  bool pump(std::chrono::milliseconds wait);

  HeadlessClient client_;
  std::map<int64_t, nlohmann::json> answers_;
  std::map<std::string, std::string> output_;
};

// Samples a process's resources every 100 ms while it lives; the highest
// figures seen.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid);
  ~PeakWatch();
  ProcessStats peak();

 private:
  pid_t pid_;
  std::mutex mutex_;
  ProcessStats peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits up to `timeout` for the process to come back within the margins of
// `start` (idle pool threads end after 30 s); the figures it reached.
struct Margins {
  size_t rss_kib;
  size_t descriptors;
  size_t threads;
};
ProcessStats settle(pid_t pid, const ProcessStats& start, const Margins& margins,
                    std::chrono::seconds timeout = std::chrono::seconds(45));
bool within(const ProcessStats& now, const ProcessStats& start, const Margins& margins);

// The value at `fraction` (0..1) of the sorted samples.
double percentile(std::vector<double> samples, double fraction);

}  // namespace vlm::test
