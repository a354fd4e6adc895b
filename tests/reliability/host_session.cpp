/*
 * Drives one headless host process under load and watches what it holds. `pump` reads one line at
 * a time, adding event output to its channel's text and filing answers by id. `await` and
 * `pump_until` call `pump` until their answer or condition appears. `PeakWatch` samples the
 * process's resources on its own thread under a mutex. `settle` and `percentile` turn the samples
 * into the figures the tests compare.
 */
#include "reliability/host_session.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "common/base64.hpp"

namespace vlm::test {
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The lean options are appended after any inherited ASAN_OPTIONS, so the inherited settings are
// passed on to the driver as well.
std::vector<std::string> driver_env() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited != nullptr ? inherited : "";
  options += std::string(":") + kLeanAllocatorOptions;
  return {"ASAN_OPTIONS=" + options};
}

}  // namespace

HostSession::HostSession() : client_(driver_env()) {}

int64_t HostSession::send(const std::string& cmd, const json& args) { return client_.send(cmd, args); }

// Data events are base64-decoded and appended to the output of the channel named by payload id.
// Other events are dropped but still return true, since a line was read. An answer replaces any
// earlier one filed under the same id.
bool HostSession::pump(std::chrono::milliseconds wait) {
  auto line = client_.read_line(wait);
  if (!line) return false;
  json message = json::parse(*line);
  if (message.contains("event")) {
    const std::string name = message["event"];
    if (name == "ssh:data" || name == "pty:data") {
      output_[message["payload"]["id"]] += *base64_decode(message["payload"]["data"].get<std::string>());
    }
    return true;
  }
  if (!message["id"].is_number_integer()) throw std::runtime_error("unexpected line from the host: " + *line);
  const auto id = message["id"].get<int64_t>();
  answers_[id] = std::move(message);
  return true;
}

// The answer is erased once taken, so a second await on the same id waits until it times out. The
// deadline is checked only after each lookup, and pump waits up to 1 s, so the wait can run about
// a second past `timeout`.
json HostSession::await(int64_t id, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto found = answers_.find(id); found != answers_.end()) {
      json answer = std::move(found->second);
      answers_.erase(found);
      if (!answer["ok"].get<bool>()) throw std::runtime_error("request " + std::to_string(id) + ": " + answer["error"].get<std::string>());
      return answer["value"];
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no answer to " + std::to_string(id));
    pump(1s);
  }
}

json HostSession::call(const std::string& cmd, const json& args) { return await(send(cmd, args)); }

// The caught message reads "request N: error"; the text after the first ": " is the driver's own
// error. A call that succeeds gives "".
std::string HostSession::call_error(const std::string& cmd, const json& args) {
  const int64_t id = send(cmd, args);
  try {
    await(id);
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    return text.substr(text.find(": ") + 2);
  }
  return "";
}

// The record's id "h1" and label "load" are fixed, so every call returns the same host identity.
json HostSession::trust(const Sshd& sshd) {
  call("knownhost_add", {{"item", {{"host", sshd.host()}, {"port", sshd.port()}, {"keyType", "ssh-ed25519"},
                                   {"key", sshd.host_key()}, {"fingerprint", sshd.host_key_fingerprint()}}}});
  return {{"id", "h1"}, {"label", "load"}, {"hostname", sshd.host()}, {"port", sshd.port()},
          {"username", sshd.user()}, {"password", sshd.password()}};
}

// `done` is checked before each read, so a condition that already holds returns without reading
// anything.
void HostSession::pump_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out waiting for output");
    pump(100ms);
  }
}

PeakWatch::PeakWatch(pid_t pid) : pid_(pid), peak_(process_stats(pid)) {
  // Resets the kernel's high-water mark (VmHWM) to the present size.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  // When process_stats throws, for example once the process has ended, the thread stops and keeps
  // the peaks it has seen so far.
  thread_ = std::thread([this] {
    while (!stop_) {
      try {
        const ProcessStats now = process_stats(pid_);
        std::lock_guard lock(mutex_);
        peak_.rss_kib = std::max(peak_.rss_kib, now.rss_kib);
        peak_.pss_kib = std::max(peak_.pss_kib, now.pss_kib);
        peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
        peak_.threads = std::max(peak_.threads, now.threads);
      } catch (const std::exception&) {
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
}

PeakWatch::~PeakWatch() {
  stop_ = true;
  thread_.join();
}

ProcessStats PeakWatch::peak() {
  std::lock_guard lock(mutex_);
  ProcessStats peak = peak_;
  peak.rss_kib = std::max(peak.rss_kib, process_stats(pid_).peak_rss_kib);  // the kernel's high-water mark catches what falls between samples
  return peak;
}

// All three margins must hold; pss is not compared.
bool within(const ProcessStats& now, const ProcessStats& start, const Margins& margins) {
  return now.rss_kib <= start.rss_kib + margins.rss_kib && now.descriptors <= start.descriptors + margins.descriptors &&
         now.threads <= start.threads + margins.threads;
}

// At the deadline the last sample is returned even if it is out of margin, so callers check it
// with within.
ProcessStats settle(pid_t pid, const ProcessStats& start, const Margins& margins, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessStats now = process_stats(pid);
  while (!within(now, start, margins) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    now = process_stats(pid);
  }
  return now;
}

// Takes the nearest rank. For 5 samples and a fraction of 0.9: 0.9*4+0.5 = 4.1, which gives index
// 4, the largest. For 0.5: 2.5 gives index 2. The vector is taken by value, so the caller's copy
// stays unsorted.
double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

}  // namespace vlm::test
