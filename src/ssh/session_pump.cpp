#include "ssh/session_pump.hpp"

#include <algorithm>
#include <climits>

namespace vlm::ssh {

SessionPump::SessionPump(ssh_session session) : session_(session), event_(ssh_event_new()) {
  ssh_set_blocking(session_, 0);
  ssh_event_add_session(event_, session_);
}

SessionPump::~SessionPump() {
  ssh_event_remove_session(event_, session_);
  ssh_event_free(event_);
}

bool SessionPump::wait(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  // Short slices: a call may need another turn although nothing arrived
  // (output still to flush), and the deadline must hold.
  ssh_event_dopoll(event_, static_cast<int>(std::min<long long>(left, 100)));
  return true;
}

}  // namespace vlm::ssh
