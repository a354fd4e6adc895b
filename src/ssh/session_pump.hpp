// Drives non-blocking libssh calls to their end on the calling thread, before
// a connection has its loop (handshake and authentication).
//
// The wait between two calls polls the session's socket, so it costs no CPU
// while the server is quiet. A session that ends meanwhile (the server said
// goodbye or closed the connection, or the connection failed) ends the wait
// at once: libssh itself would go on answering "again" for ever. So does
// the connect's cancel latch, raised from another thread (a disconnect of
// the connection being made): a server that is slow to answer, or has
// stopped, holds nothing then.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <optional>

#include "platform/event_latch.hpp"

namespace vlm::ssh {

class SessionPump {
 public:
  using Clock = std::chrono::steady_clock;

  // Switches the session to non-blocking. The pump is destroyed, or
  // `finish` called, before the session is freed; `cancel` outlives it.
  SessionPump(ssh_session session, const platform::EventLatch& cancel);
  ~SessionPump();
  SessionPump(const SessionPump&) = delete;
  SessionPump& operator=(const SessionPump&) = delete;

  // Calls `attempt` until it answers something other than `again`, polling
  // the socket in between. SSH_ERROR (which is SSH_AUTH_ERROR too) when the
  // session ended first (ssh_get_error says why) or the cancel latch is
  // raised (`cancelled` says so; nothing more is sent then); nullopt when
  // `deadline` passed first.
  template <class F>
  std::optional<int> run(F attempt, int again, Clock::time_point deadline) {
    static_assert(SSH_AUTH_ERROR == SSH_ERROR);
    for (;;) {
      if (cancelled()) return SSH_ERROR;
      const int rc = attempt();
      if (rc != again) return rc;
      if (session_ended()) return SSH_ERROR;
      if (!wait(deadline)) return std::nullopt;
    }
  }

  bool cancelled() const { return cancel_.raised(); }

  // Lets libssh write what it has buffered, so that the packet queued next
  // goes out at once (libssh writes only after the socket polled writable
  // since its previous write; ssh_disconnect does not poll), then lets go
  // of the session's socket. For a session about to be freed: the pump
  // must not hold its socket then, and is done with it.
  void finish();

 private:
  bool session_ended() const;
  // Puts the session's socket into `event_`, once libssh has made its poll
  // handle (the first attempt does).
  void watch_session();
  void stop_watching();
  void stop_watching_cancel();
  // Polls the session until something happened; false at the deadline.
  bool wait(Clock::time_point deadline);

  ssh_session session_;
  const platform::EventLatch& cancel_;
  ssh_event event_;
  bool watching_ = false;
  bool watching_cancel_ = false;
};

}  // namespace vlm::ssh
