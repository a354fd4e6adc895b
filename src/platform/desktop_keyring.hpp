// The desktop keyring (the Secret Service on the session bus: GNOME Keyring,
// KWallet) as the store of the vault's keys, through libsecret.
//
// Items use the schema "com.orvandelkast.desktop.VaultKey" with two
// attributes, "vault-dir" (the vault's directory) and "key-id" (the key's
// id); the secret is text.
//
// No keyring answers when there is no session bus (neither
// DBUS_SESSION_BUS_ADDRESS nor $XDG_RUNTIME_DIR/bus: a bus is never started
// for us), no Secret Service on it, or no answer within 5 s; `absent` then
// says which. A locked keyring asks the user through its own prompt; the call
// waits up to 120 s for the answer.
//
// Threads: any thread. Calls block, for minutes while a prompt waits: never
// call on the GTK main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vlm::platform {

inline constexpr const char* kKeyringSchema = "com.orvandelkast.desktop.VaultKey";

struct KeyringItem {
  std::string key_id;
  std::string secret;
};

struct KeyringAnswer {
  // Why no keyring answered; unset when one did.
  std::optional<std::string> absent;
  std::vector<KeyringItem> items;
};

// The items of `vault_dir` (only the one of `key_id` when that is given),
// unlocked first through the keyring's prompt when they are locked, also in
// a keyring that has stayed locked since it started. Fails,
// with a text naming the desktop keyring, when the keyring answered but its
// items could not be read: the user refused to unlock it, the prompt timed
// out, or the service failed.
Result<KeyringAnswer> find_vault_keys(const std::string& vault_dir, const std::string& key_id = {});

// Whether the keyring that the calls above last reached still holds the key
// of `key_id` for `vault_dir` with this `secret`, under the program's
// schema: one search, and one read of the secret when its item is unlocked
// (about 0.4 ms each on a local GNOME Keyring; no thread is started, each
// waits 5 s at most). Never prompts: an item that is locked counts as held
// (it is there; only its secret cannot be read without the prompt). False
// also when no keyring was reached or the question fails; the process's tie
// to the Secret Service is then dropped, so the next call connects anew, as
// a new process would (a keyring started again knows none of the old
// sessions).
bool holds_vault_key(const std::string& vault_dir, const std::string& key_id, const std::string& secret);

// Stores one key in the keyring's default collection (an item with the same
// attributes is replaced), unlocking it through the prompt if it is locked.
// Fails, naming the desktop keyring, when no keyring answers or it refuses.
Status store_vault_key(const std::string& vault_dir, const std::string& key_id, const std::string& label,
                       const std::string& secret);

}  // namespace vlm::platform
