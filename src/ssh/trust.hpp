// Server-key trust: the key a server presents during the handshake is
// compared with known_hosts.json; anything else is put to the user.
//
// The check runs on the connecting thread right after the key exchange and
// before any credential is sent. A key equal to the first stored entry for
// the same host name and port (byte for byte) passes silently. Otherwise
// "ssh:hostkey" {connId, host, port, keyType, fingerprint, changed} asks the
// user, whose answer arrives through `confirm_hostkey` (any thread). An
// accepted key replaces every stored entry of that host name and port and is
// appended at the end; a failed write does not stop the connection (the
// next connect asks again). A file that cannot be read counts as empty for
// the comparison and is never overwritten (the store refuses to save over
// it); both are reported as "app:log" lines at level "error".
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/event_latch.hpp"
#include "ssh/ssh_state.hpp"
#include "vault/records.hpp"

namespace vlm {
class Emitter;
}

namespace vlm::ssh {

// Access to known_hosts.json. Production wires the vault module's functions;
// tests may pass their own.
struct KnownHostsStore {
  // The whole list in file order (a missing file gives an empty list).
  std::function<Result<std::vector<vault::KnownHost>>()> load;
  // Load, change, save under the process-wide lock; saves only when
  // `change` returns true. Never called while waiting for the user.
  std::function<Status(const std::function<bool(std::vector<vault::KnownHost>&)>& change)> update;
};

// known_hosts.json at `path`, through the vault module (which serialises
// every load-change-save and never saves over a file it cannot read).
KnownHostsStore known_hosts_file(const std::filesystem::path& path);

// The three texts of a server key.
struct ServerKey {
  std::string type;         // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string text;         // "<type> <base64 of the wire blob>"
  std::string fingerprint;  // "SHA256:<43 characters>"
};

// The key the server presented in the handshake of `session`.
Result<ServerKey> server_key_of(ssh_session session);

enum class TrustDecision { Accepted, Rejected, TimedOut };

struct TrustQuestion {
  Emitter& events;
  PendingHostKeys& pending;
  const KnownHostsStore& store;
  std::string conn_id;
  std::string hostname;  // Host.hostname, unchanged
  uint16_t port = 22;
  std::chrono::milliseconds answer_limit;                  // the user's time to answer
  std::chrono::steady_clock::time_point connect_deadline;  // the whole connect's
  // Raised when the connect is disconnected: a disconnect closes the open
  // question; one that came just before the question opened ends it here.
  const platform::EventLatch& cancel;
};

// Accepted or Rejected (a "no", no answer within answer_limit, a question
// replaced, or the connect disconnected); TimedOut when the connect's
// deadline came first.
TrustDecision check_server_key(const TrustQuestion& question, const ServerKey& key);

// Delivers the user's answer to the open question of `conn_id`; an id without
// an open question changes nothing.
void confirm_hostkey(SshState& state, const std::string& conn_id, bool accept);

}  // namespace vlm::ssh
