// Connecting a saved Host and ending a connection.
//
// `connect`, in this order: a new connection id; name lookup, TCP connect,
// SSH handshake and the server-key decision (trust.hpp), all within
// `SshTimeouts::connect`; authentication (auth.hpp), which has no limit of
// its own (a server silent in it is left after `SshTimeouts::inactivity`);
// then the connection is registered, its loop takes the session,
// keepalive/inactivity start (liveness.hpp), "app:log" says "Connected to
// {address}" (after the registration) and the id is returned. The address
// is "{hostname}:{port}" with nothing added (an IPv6 literal stays without
// brackets). A session that the server ends while connecting ends the
// connect at once.
// Failure messages, as the command answers them:
//   "`hostname` contains a NUL character", "`username` contains a NUL
//   character" (the Host's, or its identity's: common/c_string.hpp), and as
//   well for the secret that authentication would send: "`password` ..."
//   (the Host's, or its identity's), "`passphrase` ..." (the identity's, for
//   a key), before anything is looked up or sent;
//   "timeout connecting to {address}"
//   "handshake with {address} failed: {cause}"
//   "disconnected while connecting to {address}"
//   "connect to {address}: cannot start a thread: {cause}" (no thread for
//   the connection's loop), "connect to {address}: {cause}" (no eventfd
//   for the connect's cancel latch)
//   and those of auth.hpp.
// Nothing is registered by a failed connect; its session is released.
//
// `disconnect` of an id whose connect is still setting up ends that connect
// for good, at once, whatever it waits for (the name lookup, the TCP
// connect, the key exchange, the user's server-key answer, or the server
// in the login, also one that is slow or has stopped): an open server-key
// question ends unanswered (a later answer finds none), and the connect
// answers "disconnected while connecting to {address}", registers nothing
// and says goodbye to the server if it got that far.
//
// When the session ends on the server's side (or liveness ends it),
// "ssh:connclosed" {connId, reason} is emitted once (events.hpp for the
// reasons), every shell of the connection reports "ssh:closed", and
// everything stays registered until `disconnect`.
//
// `disconnect`: closes the connection's shells, removes the connection,
// sends SSH_MSG_DISCONNECT (code 11, "bye") to a live server and stops the
// loop. An unknown id changes nothing. Never fails. (The command stops the
// connection's forwards first.)
#pragma once

#include <string>

#include "common/error.hpp"
#include "ssh/ssh_state.hpp"
#include "ssh/trust.hpp"
#include "vault/records.hpp"

namespace vlm {
class Emitter;
}

namespace vlm::ssh {

struct ConnectContext {
  Emitter& events;
  SshState& state;
  KnownHostsStore known_hosts;
};

// Runs on the calling thread for as long as connecting takes (the user's
// server-key answer included). Returns the connection id.
Result<std::string> connect(const ConnectContext& context, const vault::Host& host, const vault::Vault& vault);

void disconnect(SshState& state, const std::string& conn_id);

// Ends every connect still setting up, as `disconnect` of its id does.
void end_connects(SshState& state);

}  // namespace vlm::ssh
