// The forwards of one connection on its loop thread: the listener of each
// forward and every client connection being relayed.
//
// Made by the first forward started on a connection (`of`), kept in the
// connection's SshConn, and ended by the loop's stop hook: at `disconnect`
// every listener and relay of the connection closes at once. Stopping one
// forward closes its listener only; its relays go on until they end.
//
// Loop thread only (the loop's jobs, callbacks and hooks).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "forward/ip_text.hpp"
#include "platform/unique_fd.hpp"
#include "ssh/conn_loop.hpp"
#include "ssh/ssh_state.hpp"

namespace vlm {
class Emitter;
}

namespace vlm::forward {

class Listener;
class Relay;

// What a forward's listener hands each client connection.
struct ForwardTarget {
  std::string forward_id;
  bool socks = false;  // the destination comes from a SOCKS5 request
  std::string host;    // else this one: the rule's target ("" when none)
  uint16_t port = 0;
};

class ConnForwards {
 public:
  // The connection's ConnForwards, made (and its stop hook added) on first
  // use.
  static ConnForwards& of(ssh::SshConn& conn, Emitter& events);

  ConnForwards(ssh::ConnLoop& loop, Emitter& events);
  ~ConnForwards();
  ConnForwards(const ConnForwards&) = delete;
  ConnForwards& operator=(const ConnForwards&) = delete;

  // Starts accepting on a bound listener.
  void listen(ForwardTarget target, platform::UniqueFd listener);
  // Closes the listener of one forward (no-op when unknown).
  void stop_listening(const std::string& forward_id);
  // Closes every listener and relay now, quietly.
  void shutdown();

  // From a listener: relays one accepted client connection.
  void relay(const ForwardTarget& target, platform::UniqueFd client, const Endpoint& peer);
  // From a relay that has ended: it is destroyed after the current callback.
  void relay_ended(uint64_t relay_id);

  ssh::ConnLoop& loop() { return loop_; }
  Emitter& events() { return events_; }
  // Reads from client sockets land here first (one loop thread: one buffer).
  std::vector<char>& read_buffer() { return read_buffer_; }

 private:
  ssh::ConnLoop& loop_;
  Emitter& events_;
  std::map<std::string, std::unique_ptr<Listener>> listeners_;
  std::map<uint64_t, std::shared_ptr<Relay>> relays_;
  uint64_t next_relay_id_ = 1;
  std::vector<char> read_buffer_;
};

// "forward {id}: {error chain}" at level "error".
void log_failure(Emitter& events, const std::string& forward_id, const Error& error);

}  // namespace vlm::forward
