/*
 * Takes a snapshot of the CPU seconds of every process whose comm is "sshd" or "sftp-server" when
 * a ServerLoad is built, then rescans /proc in busiest_share and keeps the largest gain of any one
 * process. Example: 4.9 s gained over a 5.0 s measurement gives 0.98.
 */
#include "support/server_load.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/bench_support.hpp"

namespace vlm::bench {

namespace {

// Every live server process with its CPU seconds so far.
std::map<pid_t, double> server_processes() {
  std::map<pid_t, double> found;
  std::error_code error;
  // With an error code, an unreadable /proc yields an empty map instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are process directories; "self" and "sys" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command != "sshd" && command != "sftp-server") continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    found[pid] = cpu_seconds(pid);
  }
  return found;
}

}  // namespace

ServerLoad::ServerLoad() : cpu_at_start_(server_processes()) {}

double ServerLoad::busiest_share(double seconds) const {
  double busiest = 0;
  for (const auto& [pid, cpu] : server_processes()) {
    const auto before = cpu_at_start_.find(pid);
    busiest = std::max(busiest, cpu - (before == cpu_at_start_.end() ? 0.0 : before->second));
  }
  // Zero or negative wall time gives 0 rather than dividing.
  return seconds > 0 ? busiest / seconds : 0;
}

}  // namespace vlm::bench
