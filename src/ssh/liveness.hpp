// Keepalive and inactivity of one connection, on its loop.
//
// Keepalive (hosts with keepalive on): every `keepalive_interval` a
// keepalive goes out that the server answers (ConnLoop::send_keepalive). Any
// packet from the server shows the connection alive, as OpenSSH's
// ServerAliveCountMax counts it: a reply, a failure, SSH_MSG_UNIMPLEMENTED
// or data; when `keepalive_max` periods in a row pass without a single
// packet, the session is ended with the reason "keepalive failed" (libssh's
// own keepalive call reports success whatever happens, so answers are
// tracked here).
// Inactivity: a session from which nothing arrives for `inactivity` is ended
// with "connection closed: inactivity timeout".
// Both stop when the session ends or the loop stops. Loop thread only.
#pragma once

#include "ssh/conn_loop.hpp"
#include "ssh/ssh_state.hpp"

namespace vlm::ssh {

class Liveness {
 public:
  Liveness(ConnLoop& loop, const SshTimeouts& timeouts, bool keepalive);
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

 private:
  void keepalive_tick();
  void inactivity_check();
  // True when packets arrived since the last call.
  bool heard_from_server();

  ConnLoop& loop_;
  SshTimeouts timeouts_;
  uint64_t packets_seen_ = 0;
  ConnLoop::Clock::time_point last_heard_;
  int unanswered_ = 0;
  bool sent_ = false;
};

}  // namespace vlm::ssh
