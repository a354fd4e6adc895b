/*
 * Reads a process's /proc status, smaps_rollup and fd directory into a ProcessStats, formats a
 * short summary of it, and reports the live heap as the allocator counts it.
 */
#include "support/process_stats.hpp"

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vlm::test {
namespace {

// The number after `key` on its line of a /proc file, in kB.
size_t field(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 matches only a line that starts with key; stoul skips the spaces and
    // stops before " kB". A key that is absent gives 0.
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  }
  return 0;
}

}  // namespace

ProcessStats process_stats(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessStats stats;
  stats.rss_kib = field(proc + "/status", "VmRSS:");
  stats.peak_rss_kib = field(proc + "/status", "VmHWM:");
  stats.threads = field(proc + "/status", "Threads:");
  stats.pss_kib = field(proc + "/smaps_rollup", "Pss:");
  std::error_code error;
  // The error_code form stops the count, rather than throwing, if the fd directory cannot be read
  // or the process ends midway.
  for (std::filesystem::directory_iterator it(proc + "/fd", error), end; !error && it != end; it.increment(error)) {
    // Each entry of the fd directory is one open descriptor.
    ++stats.descriptors;
  }
  return stats;
}

std::string describe(const ProcessStats& stats) {
  char text[96];
  // Example: rss_kib 12595 gives 12595 / 1024 ≈ 12.3, printed as "rss=12.3MiB".
  std::snprintf(text, sizeof text, "rss=%.1fMiB fds=%zu threads=%zu", static_cast<double>(stats.rss_kib) / 1024,
                stats.descriptors, stats.threads);
  return text;
}

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;  // in the arenas, and mapped on their own
#endif
}

}  // namespace vlm::test
