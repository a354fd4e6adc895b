// Where the vault's keys live, and the one place that finds and makes them.
//
// The key that protects a vault's secrets lives in the desktop keyring
// (platform/desktop_keyring.hpp) when one answers, else in the key file
// "vault.key" beside the vault (secret_key.hpp). A protected value names its
// key by where the key lived when the value was made and by the key's id
// ("keyring:1a2b3c4d", "file:1a2b3c4d"); it is revealed by the key of that id
// wherever the key lives now, so moving a key never re-encrypts a value.
//
// The keyring is asked once per process and vault directory (again only for
// a key it did not hold then, or one that left it). A key read from it by an
// earlier call is checked to be still there before each use, without a
// prompt (platform::holds_vault_key: about 0.8 ms; a locked item counts as
// there). A key that left the keyring (deleted in its manager), or a keyring
// that stopped, makes the call forget what it knew and ask anew: every call
// answers what a new process would, and no value is sealed with a key that
// no process can find any more.
//   - No keyring answers: the key file alone, exactly as without keyring
//     support; a value whose key lives in the keyring cannot be revealed.
//   - A keyring answers: its keys for the directory. When the key file is
//     there too, its key is stored in the keyring, read back, and the file
//     removed only once the copy is equal, so a kill at any moment leaves the
//     key in the file, the keyring or both. A failed move keeps the file.
//   - A locked keyring asks the user through its own prompt; a refusal or a
//     time-out fails the call with an error naming the keyring (and is asked
//     again by the next call).
// A new key is made (in the keyring when one answers, else in the file) only
// where neither holds one and the vault holds no protected value that a lost
// key would strand.
//
// Threads: any thread but the GTK main thread (a call may wait minutes for
// the user at the keyring's prompt). Calls for one directory are serialised.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "vault/secret_key.hpp"

namespace vlm::vault {

// The key a protected value names, wherever it lives.
Result<std::shared_ptr<const SecretKey>> find_key(const std::filesystem::path& vault_path, std::string_view name);

// The key to protect new values with.
Result<std::shared_ptr<const SecretKey>> key_for_saving(const std::filesystem::path& vault_path);

}  // namespace vlm::vault
