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

void SessionPump::settle_output() {
  for (int turn = 0; turn < 40 && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0; ++turn) {
    ssh_event_dopoll(event_, 50);
  }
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
