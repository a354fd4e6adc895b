/*
 * Resolves the user name, password and identity a Host uses, then drives libssh's userauth calls
 * through the SessionPump, with each wait bounded by silence_limit. The identity scheme loads the
 * private key and makes exactly one public-key attempt. Any other scheme tries the password first,
 * then keyboard-interactive rounds, but only if the server answered and the session is still
 * connected. The outcome separates a refusal (rejected, with the disconnect message set) from
 * errors and silence.
 */
#include "ssh/auth.hpp"

#include <vector>

#include "common/c_string.hpp"

namespace vlm::ssh {
namespace {

using Clock = std::chrono::steady_clock;

// Counts every server response in keyboard_interactive, the final success or refusal included.
constexpr int kMaxKbdintResponses = 10;

// Why a wait for the server ended without its answer (see authenticate).
constexpr const char* kSilentServer = "inactivity timeout";

// One request's answer, or SSH_AUTH_ERROR once the session has ended;
// nullopt when the server stayed silent for `silence_limit`.
template <class F>
std::optional<int> await_answer(SessionPump& pump, F attempt, std::chrono::milliseconds silence_limit) {
  // The deadline is fixed once, when this request's wait starts.
  return pump.run(attempt, SSH_AUTH_AGAIN, Clock::now() + silence_limit);
}

// Never lets OpenSSL ask for a passphrase on a terminal.
int refuse_prompt(const char*, char*, size_t, int, int, void*) { return -1; }

// A linear search by id; the result is null when the host names no identity or the named one is
// not in the vault.
const vault::Identity* find_identity(const vault::Host& host, const vault::Vault& vault) {
  if (!host.identityId) return nullptr;
  for (const auto& identity : vault.identities) {
    if (identity.id == *host.identityId) return &identity;
  }
  return nullptr;
}

// Exact match: any other authKind, the empty one included, takes the password path.
bool by_identity(const vault::Host& host) { return host.authKind == "identity"; }

Error rejected_error(const ResolvedAuth& auth, const std::string& address) {
  return Error("authentication failed for " + auth.username + "@" + address);
}

// Keyboard-interactive: true accepted, false rejected; an error ends it.
Result<bool> keyboard_interactive(ssh_session session, SessionPump& pump, const std::string& username,
                                  const std::string& password, std::chrono::milliseconds silence_limit) {
  int responses = 0;
  auto next_response = [&]() -> Result<int> {
    const auto rc =
        await_answer(pump, [&] { return ssh_userauth_kbdint(session, username.c_str(), nullptr); }, silence_limit);
    if (!rc) return Error(kSilentServer);
    if (*rc == SSH_AUTH_ERROR) return Error(ssh_get_error(session));
    return *rc;
  };
  auto response = next_response();
  for (;;) {
    if (!response) return std::move(response).error();
    // The count is checked before success, so a success arriving as the 11th response still fails.
    if (++responses > kMaxKbdintResponses) return Error("keyboard-interactive: too many rounds");
    if (*response == SSH_AUTH_SUCCESS) return true;
    // Any answer other than success or more prompts counts as a refusal, not an error.
    if (*response != SSH_AUTH_INFO) return false;
    const int prompts = ssh_userauth_kbdint_getnprompts(session);
    for (int i = 0; i < prompts; ++i) {
      char echo = 0;
      const char* prompt = ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
      // Null or empty prompts get an empty answer; every other prompt gets the password, whatever
      // it asks.
      const bool empty = prompt == nullptr || *prompt == '\0';
      if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), empty ? "" : password.c_str()) < 0) {
        return Error(ssh_get_error(session));
      }
    }
    response = next_response();
  }
}

}  // namespace

ResolvedAuth resolve_auth(const vault::Host& host, const vault::Vault& vault) {
  ResolvedAuth auth;
  // Host fields win over the identity's. An empty host user name falls back, but a present host
  // password wins even when empty: host "" with identity "x" gives "".
  if (const auto* identity = find_identity(host, vault)) auth.identity = *identity;
  if (!host.username.empty()) {
    auth.username = host.username;
  } else if (auth.identity && auth.identity->username) {
    auth.username = *auth.identity->username;
  }
  if (host.password) {
    auth.password = host.password;
  } else if (auth.identity && auth.identity->password) {
    auth.password = auth.identity->password;
  }
  return auth;
}

Status refuse_nul_credentials(const vault::Host& host, const ResolvedAuth& auth) {
  // The user name is checked for every scheme; the identity scheme checks only the passphrase
  // (nothing else when there is none), and the password scheme treats an absent password as empty.
  if (Status plain = refuse_nul("username", auth.username); !plain) return plain;
  if (by_identity(host)) {
    const bool has_passphrase = auth.identity && auth.identity->passphrase;
    return has_passphrase ? refuse_nul("passphrase", *auth.identity->passphrase) : Status{};
  }
  return refuse_nul("password", auth.password.value_or(""));
}

Result<PrivateKey> load_private_key(const std::string& text, const std::optional<std::string>& passphrase) {
  ssh_key key = nullptr;
  // The retry without a passphrase accepts an unencrypted key stored alongside a passphrase; when
  // none is given, the second attempt repeats the first.
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase ? passphrase->c_str() : nullptr, refuse_prompt, nullptr,
                                    &key) == SSH_OK) {
    return PrivateKey(key);
  }
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, refuse_prompt, nullptr, &key) == SSH_OK) {
    return PrivateKey(key);
  }
  // libssh reports no reason of its own; name the likely ones.
  if (text.find("-----BEGIN ") == std::string::npos) {
    return Error("no private key found in the key text").context("private key");
  }
  return Error("cannot decode the key (wrong or missing passphrase, or an unsupported format)").context("private key");
}

AuthOutcome authenticate(ssh_session session, SessionPump& pump, const vault::Host& host, const vault::Vault& vault,
                         const std::string& address, std::chrono::milliseconds silence_limit) {
  const ResolvedAuth auth = resolve_auth(host, vault);
  // Both schemes end here on refusal; errors and silence return without `rejected`, so the caller
  // is not told to say goodbye.
  auto reject = [&]() {
    ssh_session_set_disconnect_message(session, "auth failed");
    return AuthOutcome{rejected_error(auth, address), true};
  };

  if (by_identity(host)) {
    // No fallback to the password: a missing key is a plain error, not a refusal.
    if (!auth.identity || !auth.identity->privateKey) return {Error("identity has no private key")};
    auto key = load_private_key(*auth.identity->privateKey, auth.identity->passphrase);
    if (!key) return {std::move(key).error()};
    // libssh picks the RSA signature hash from the server's server-sig-algs
    // (ssh-rsa when the server lists neither SHA-2 variant).
    const auto rc = await_answer(
        pump, [&] { return ssh_userauth_publickey(session, auth.username.c_str(), key->get()); }, silence_limit);
    if (!rc) return {Error(kSilentServer).context("publickey auth")};
    if (*rc == SSH_AUTH_SUCCESS) return {};
    if (*rc == SSH_AUTH_ERROR) return {Error(ssh_get_error(session)).context("publickey auth")};
    // Any other answer, such as denied or partial, is a refusal.
    return reject();
  }

  // An absent password is sent as the empty string.
  const std::string password = auth.password.value_or("");
  const auto rc = await_answer(
      pump, [&] { return ssh_userauth_password(session, auth.username.c_str(), password.c_str()); }, silence_limit);
  if (rc && *rc == SSH_AUTH_SUCCESS) return {};
  // The password attempt's own failure only decides the path. A server that
  // said nothing, or ended the session, has nothing more to answer.
  if (rc && ssh_is_connected(session) != 0) {
    auto accepted = keyboard_interactive(session, pump, auth.username, password, silence_limit);
    // A keyboard-interactive error or refusal falls through to `reject`, and its error text is
    // dropped.
    if (accepted && *accepted) return {};
  }
  // Silence on the password attempt also ends here, as a refusal, unlike silence on the public
  // key.
  return reject();
}

}  // namespace vlm::ssh
