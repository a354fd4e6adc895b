// Running forwards: the `fwds` field of AppState, and starting, stopping
// and listing them.
//
// A forward listens on a local TCP address and carries every client that
// connects there over its own "direct-tcpip" channel of one connection: to
// the rule's target (a local forward) or to the destination a SOCKS5 client
// names (kind "dynamic"). Listeners and relays live in the connection's loop
// (conn_forwards.hpp); here is only the registry. Nothing is written to a
// file.
//
// Threads: every function may be called from any thread. The registry's
// mutex is held for one insertion, removal or copying scan only, never
// across a wait, and never together with another registry's mutex.
//
// Lifetime: an entry holds its connection (shared); it is listed from its
// start until `stop` removes it, even when its listener has ended (a fatal
// accept failure). Stopping a forward closes its listener, on the loop,
// without waiting; its running relays go on until they end by themselves.
// A forward does not follow its connection: after the server ended the
// session the listener keeps accepting and each new client fails at the
// channel open. `disconnect` ends the connection's relays.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "forward/active_forward.hpp"
#include "ssh/ssh_state.hpp"
#include "vault/records.hpp"

namespace vlm {
class Emitter;
}

namespace vlm::forward {

// The listener of one forward, as its registry entry holds it.
class ListenerHandle {
 public:
  ListenerHandle(std::shared_ptr<ssh::SshConn> conn, std::string forward_id)
      : conn_(std::move(conn)), forward_id_(std::move(forward_id)) {}
  // Asks the connection's loop to close the listener; returns at once.
  void cancel() const;

 private:
  std::shared_ptr<ssh::SshConn> conn_;
  std::string forward_id_;
};

struct FwdEntry {
  ActiveForward info;
  ListenerHandle task;
};

struct Forwards {
  std::mutex mutex;
  std::map<std::string, FwdEntry> entries;  // by forward id
};

// Starts a forward of `rule` on connection `conn_id`, in this order: refuses
// a NUL in the bind address, or in the target host of a local forward
// ("`bindAddr` contains a NUL character", "`targetHost` ...":
// common/c_string.hpp), looks the connection up ("not connected"), binds the
// listener (bind.hpp for the errors), hands it to the connection's loop,
// registers the entry and logs "{local|SOCKS5} forward on {bindAddr}:{bound
// port}" at level "info". A failure leaves nothing behind. Nothing else
// about the target is checked.
Result<ActiveForward> start(Emitter& events, ssh::SshState& ssh, Forwards& fwds, const std::string& conn_id,
                            const vault::ForwardRule& rule);

// Removes the entry and cancels its listener; false when there was none.
bool stop(Forwards& fwds, const std::string& forward_id);

// Stops every forward of one connection (ids collected first, then `stop`
// for each).
void stop_all_for_conn(Forwards& fwds, const std::string& conn_id);

// Every entry's ActiveForward, in no particular order.
std::vector<ActiveForward> list(Forwards& fwds);

}  // namespace vlm::forward
