#include "ssh/session_pump.hpp"

#include <poll.h>

#include <algorithm>
#include <climits>

namespace vlm::ssh {
namespace {

// The latch only ends a poll; `run` reads it.
int on_cancel(socket_t, int, void*) { return 0; }

}  // namespace

SessionPump::SessionPump(ssh_session session, const platform::EventLatch& cancel)
    : session_(session), cancel_(cancel), event_(ssh_event_new()) {
  ssh_set_blocking(session_, 0);
  watching_cancel_ = ssh_event_add_fd(event_, cancel_.fd(), POLLIN, on_cancel, nullptr) == SSH_OK;
}

SessionPump::~SessionPump() {
  stop_watching();
  stop_watching_cancel();
  ssh_event_free(event_);
}

void SessionPump::watch_session() {
  // libssh makes the socket's poll handle in the first call that processes
  // packets; until then there is nothing to take over, and a poll waits for
  // the cancel latch alone, one slice at most.
  if (!watching_) watching_ = ssh_event_add_session(event_, session_) == SSH_OK;
}

void SessionPump::stop_watching() {
  if (watching_) ssh_event_remove_session(event_, session_);
  watching_ = false;
}

void SessionPump::stop_watching_cancel() {
  if (watching_cancel_) ssh_event_remove_fd(event_, cancel_.fd());
  watching_cancel_ = false;
}

void SessionPump::finish() {
  // A raised latch would end every poll below before the socket is ready.
  stop_watching_cancel();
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
