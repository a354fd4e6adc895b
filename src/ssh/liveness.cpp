/*
 * Runs two self-rescheduling timers on the loop. Both detect traffic by comparing the loop's
 * received-packet counter with the last value seen.
 */
#include "ssh/liveness.hpp"

namespace vlm::ssh {

Liveness::Liveness(ConnLoop& loop, const SshTimeouts& timeouts, bool keepalive)
    : loop_(loop), timeouts_(timeouts), packets_seen_(loop.packets_received()), last_heard_(ConnLoop::Clock::now()) {
  if (keepalive) loop_.add_timer(last_heard_ + timeouts_.keepalive_interval, [this] { keepalive_tick(); });
  loop_.add_timer(last_heard_ + timeouts_.inactivity, [this] { inactivity_check(); });
}

bool Liveness::heard_from_server() {
  const uint64_t packets = loop_.packets_received();
  if (packets == packets_seen_) return false;
  packets_seen_ = packets;
  last_heard_ = ConnLoop::Clock::now();
  return true;
}

void Liveness::keepalive_tick() {
  if (!loop_.session_alive()) return;
  if (heard_from_server()) {
    // A period counts as unanswered only after a keepalive was sent. With keepalive_max 3 and a
    // silent server, ticks two, three and four count 1, 2 and 3, and the fourth tick ends the
    // session.
    unanswered_ = 0;
  } else if (sent_) {
    ++unanswered_;
  }
  if (unanswered_ >= timeouts_.keepalive_max) {
    loop_.end_session("keepalive failed");
    return;
  }
  loop_.send_keepalive();
  sent_ = true;
  loop_.add_timer(ConnLoop::Clock::now() + timeouts_.keepalive_interval, [this] { keepalive_tick(); });
}

void Liveness::inactivity_check() {
  if (!loop_.session_alive()) return;
  // `last_heard_` takes this check's time, not the packet's arrival time. The next check is set
  // for the exact due time, not a fixed period later.
  heard_from_server();
  const auto due = last_heard_ + timeouts_.inactivity;
  if (ConnLoop::Clock::now() >= due) {
    loop_.end_session("connection closed: inactivity timeout");
    return;
  }
  loop_.add_timer(due, [this] { inactivity_check(); });
}

}  // namespace vlm::ssh
