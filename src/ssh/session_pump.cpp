#include "ssh/session_pump.hpp"

#include <algorithm>
#include <climits>

namespace vlm::ssh {

SessionPump::SessionPump(ssh_session session) : session_(session), event_(ssh_event_new()) {
  ssh_set_blocking(session_, 0);
}

SessionPump::~SessionPump() {
  stop_watching();
  ssh_event_free(event_);
}

void SessionPump::watch_session() {
  // libssh makes the socket's poll handle in the first call that processes
  // packets; until then there is nothing to take over, and a poll of an
  // empty event returns at once.
  if (!watching_) watching_ = ssh_event_add_session(event_, session_) == SSH_OK;
}

void SessionPump::stop_watching() {
  if (watching_) ssh_event_remove_session(event_, session_);
  watching_ = false;
}

void SessionPump::finish() {
  watch_session();
  for (int turn = 0; turn < 40 && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0; ++turn) {
    ssh_event_dopoll(event_, 50);
  }
  stop_watching();
}

bool SessionPump::session_ended() const {
  return ssh_is_connected(session_) == 0 || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

bool SessionPump::wait(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  watch_session();
  // Short slices: a call may need another turn although nothing arrived
  // (output still to flush), and the deadline must hold.
  ssh_event_dopoll(event_, static_cast<int>(std::min<long long>(left, 100)));
  return true;
}

}  // namespace vlm::ssh
