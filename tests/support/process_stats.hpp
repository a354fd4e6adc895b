// What a running process holds, read from /proc: memory, descriptors and
// threads. For tests that check resources come back after load.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vlm::test {

struct ProcessStats {
  size_t rss_kib = 0;       // resident now (VmRSS)
  size_t peak_rss_kib = 0;  // highest resident so far (VmHWM)
  size_t pss_kib = 0;       // proportional share (smaps_rollup Pss)
  size_t descriptors = 0;   // open file descriptors
  size_t threads = 0;
};

// Throws when the process is gone.
ProcessStats process_stats(pid_t pid);

// "rss=12.3MiB fds=14 threads=3"
std::string describe(const ProcessStats& stats);

// The bytes this process has allocated and not freed, as its allocator
// (the sanitizer's, in the sanitizer builds) counts them: exact where the
// resident size is blurred by the allocator's caches.
size_t heap_in_use();

}  // namespace vlm::test
