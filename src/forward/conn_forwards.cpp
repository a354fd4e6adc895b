/*
 * Keeps each connection's forwards on its loop thread: listeners keyed by forward id, and relays
 * keyed by a counter id. `of` creates the instance lazily and ties its shutdown to the loop's
 * stop. Listeners call `relay` for each accepted client, and relays report their end through
 * `relay_ended`.
 */
#include "forward/conn_forwards.hpp"

#include "forward/listener.hpp"
#include "forward/relay.hpp"
#include "ssh/events.hpp"

namespace vlm::forward {

ConnForwards& ConnForwards::of(ssh::SshConn& conn, Emitter& events) {
  if (!conn.forwards) {
    conn.forwards = std::make_shared<ConnForwards>(*conn.loop, events);
    // The hook is added only when the instance is created, so each connection gets one stop hook.
    // It empties both maps rather than destroying this object.
    conn.loop->on_stop([forwards = conn.forwards.get()] { forwards->shutdown(); });
  }
  return *conn.forwards;
}

ConnForwards::ConnForwards(ssh::ConnLoop& loop, Emitter& events)
    : loop_(loop), events_(events), read_buffer_(Relay::kReadChunk) {}

ConnForwards::~ConnForwards() = default;

void ConnForwards::listen(ForwardTarget target, platform::UniqueFd listener) {
  std::string id = target.forward_id;
  // Assigning replaces any listener already held under the same id, and destroying the old one
  // closes it.
  listeners_[id] = std::make_unique<Listener>(*this, std::move(target), std::move(listener));
}

void ConnForwards::stop_listening(const std::string& forward_id) { listeners_.erase(forward_id); }

void ConnForwards::shutdown() {
  listeners_.clear();
  relays_.clear();
}

void ConnForwards::relay(const ForwardTarget& target, platform::UniqueFd client, const Endpoint& peer) {
  // Ids start at 1 and only grow, so a later relay never takes the id of one whose deferred erase
  // is still pending.
  const uint64_t id = next_relay_id_++;
  auto relay = std::make_shared<Relay>(*this, id, target, std::move(client), peer);
  relays_.emplace(id, relay);
  relay->start();
}

void ConnForwards::relay_ended(uint64_t relay_id) {
  // Not now: the relay is inside one of its own callbacks.
  loop_.post([this, relay_id] { relays_.erase(relay_id); });
}

void log_failure(Emitter& events, const std::string& forward_id, const Error& error) {
  ssh::app_log(events, "forward " + forward_id + ": " + err(error), "error");
}

}  // namespace vlm::forward
