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

// libssh takes credentials as C strings, which end at a NUL: a password
// "P\0x" would log in with "P". Refuses, before anything is sent, the user
// name and the secret that the Host's scheme sends (the password, or the
// identity's passphrase) when one holds a NUL: "`username` contains a NUL
// character", "`password` ...", "`passphrase` ..." (common/c_string.hpp).
Status refuse_nul_credentials(const vault::Host& host, const ResolvedAuth& auth);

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
};

// Authenticates on an established session, with no time limit of its own:
// each wait for the server ends when nothing has come for `silence_limit`
// (the connection's inactivity limit), as if the session had ended then.
// A session that ends meanwhile (the server's goodbye after too many
// refused attempts, say) ends the attempt at once: the public key then
// fails with "publickey auth: {libssh's error}", the password path with
// "authentication failed for {user}@{address}". So does the pump's cancel
// latch (a disconnect meanwhile): the caller tells that case by
// `pump.cancelled()` and answers for it.
AuthOutcome authenticate(ssh_session session, SessionPump& pump, const vault::Host& host, const vault::Vault& vault,
                         const std::string& address, std::chrono::milliseconds silence_limit);

}  // namespace vlm::ssh
