// The per-user key that protects the vault's secret fields at rest, and its
// key file.
//
// A key is 32 random bytes. It lives in the desktop keyring or in a key file
// beside the vault (key_store.hpp chooses); this file is about the key file,
// "vault.key", mode 0600. It is read once per process and kept while the file
// stays the same (one stat per use tells: a file moved away or replaced is
// noticed at once), so revealing thousands of values costs one read. A new
// key file is made only where none exists, and never replaces one that
// another process made meanwhile. Safe to call from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vlm::vault {

inline constexpr size_t kKeySize = 32;

struct SecretKey {
  std::array<unsigned char, kKeySize> bytes{};
  // The first eight hex digits of the key's BLAKE2b hash: the same wherever
  // the key lives.
  std::string id;
  // Names the key in the protected form: where it lives, a colon and its id
  // ("file:1a2b3c4d", "keyring:1a2b3c4d").
  std::string name;
};

// The key of `bytes` (kKeySize of them) living in `source`.
std::shared_ptr<const SecretKey> make_key(std::string_view bytes, std::string_view source);

// The id in a key's name: what follows its last colon.
std::string_view key_id_in(std::string_view name);

// "vault.key" in the vault's directory.
std::filesystem::path key_file_path(const std::filesystem::path& vault_path);

// The key in `key_file`. A missing file is an Error with os_code ENOENT.
Result<std::shared_ptr<const SecretKey>> read_key(const std::filesystem::path& key_file);

// Makes a new key in `key_file` (its directory must exist). When a key file
// is there already, or appears meanwhile, that one is returned instead.
Result<std::shared_ptr<const SecretKey>> create_key(const std::filesystem::path& key_file);

}  // namespace vlm::vault
