// Authentication of a new session as the Host's user, before anything is
// registered. Two schemes, no fallback between them:
//   - authKind "identity" (exact): public key from the Identity's OpenSSH
//     private-key text (with its passphrase);
//   - anything else: password, then keyboard-interactive answering every
//     non-empty prompt with the password (at most 10 server responses).
// Failure messages (the connect's error text as it stands):
//   "identity has no private key", "private key: {}", "publickey auth: {}",
//   "authentication failed for {user}@{address}".
// No secret (password, passphrase, key text) appears in any of them.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "ssh/session_pump.hpp"
#include "vault/records.hpp"

namespace vlm::ssh {

struct ResolvedAuth {
  std::string username;                     // may be empty
  std::optional<std::string> password;      // an empty text is a present password
  std::optional<vault::Identity> identity;  // the Identity named by Host.identityId
};

// Pure; never fails.
ResolvedAuth resolve_auth(const vault::Host& host, const vault::Vault& vault);

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using PrivateKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// Decodes an OpenSSH (or PEM) private key, with the passphrase when given,
// then once more without one. Never prompts. Fails with "private key: {}".
Result<PrivateKey> load_private_key(const std::string& text, const std::optional<std::string>& passphrase);

struct AuthOutcome {
  Status status;
  // The server refused every credential: the caller says goodbye with
  // "auth failed" (the session's disconnect message is already set).
  bool rejected = false;
  // `deadline` came before the server's answers (`status` then holds no
  // useful cause: the caller names the time-out).
  bool timed_out = false;
};

// Authenticates on an established session, all of it before `deadline`
// (the connect's): a server that stops answering ends it then.
AuthOutcome authenticate(ssh_session session, SessionPump& pump, const vault::Host& host, const vault::Vault& vault,
                         const std::string& address, std::chrono::steady_clock::time_point deadline);

}  // namespace vlm::ssh
