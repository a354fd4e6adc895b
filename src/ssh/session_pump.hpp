// Drives non-blocking libssh calls to their end on the calling thread, before
// a connection has its loop (handshake and authentication).
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <optional>

namespace vlm::ssh {

class SessionPump {
 public:
  using Clock = std::chrono::steady_clock;

  // Switches the session to non-blocking.
  explicit SessionPump(ssh_session session);
  ~SessionPump();
  SessionPump(const SessionPump&) = delete;
  SessionPump& operator=(const SessionPump&) = delete;

  // Calls `attempt` until it answers something other than `again`, polling
  // the socket in between. nullopt when `deadline` passed first.
  template <class F>
  std::optional<int> run(F attempt, int again, Clock::time_point deadline) {
    for (;;) {
      const int rc = attempt();
      if (rc != again) return rc;
      if (!wait(deadline)) return std::nullopt;
    }
  }

  // Lets libssh write what it has buffered, so that the packet queued next
  // goes out at once (libssh writes only after the socket polled writable
  // since its previous write; ssh_disconnect does not poll).
  void settle_output();

 private:
  // Polls the session until something happened; false at the deadline.
  bool wait(Clock::time_point deadline);

  ssh_session session_;
  ssh_event event_;
};

}  // namespace vlm::ssh
