// The restart waiters running on this machine, found by their name.
#pragma once

#include <sys/types.h>

#include <vector>

namespace vlm::test {

// The processes whose name is "brenvik-upd-{owner}": the restart waiters
// that the process `owner` started.
std::vector<pid_t> restart_waiters_of(pid_t owner);

}  // namespace vlm::test
