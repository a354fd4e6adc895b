/*
 * Lifts the open-file soft limit to the hard limit, skipping setrlimit when both are already
 * equal.
 */
#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

namespace vlm::platform {

void raise_descriptor_limit() {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace vlm::platform
