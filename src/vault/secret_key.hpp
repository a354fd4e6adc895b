// The per-user key that protects the vault's secret fields at rest.
//
// The key lives in a key file beside the vault, "vault.key": 32 random bytes,
// mode 0600. It is read once per process and kept while the file stays the
// same (one stat per use tells: a file moved away or replaced is noticed at
// once), so revealing thousands of values costs one read. A new key is made
// only where no key file exists, and never replaces one that another process
// made meanwhile. Safe to call from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace vlm::vault {

struct SecretKey {
  std::array<unsigned char, 32> bytes{};
  // Names the key in the protected form: the source, a colon and the first
  // eight hex digits of the key's BLAKE2b hash ("file:1a2b3c4d").
  std::string name;
};

// "vault.key" in the vault's directory.
std::filesystem::path key_file_path(const std::filesystem::path& vault_path);

// The key in `key_file`. A missing file is an Error with os_code ENOENT.
Result<std::shared_ptr<const SecretKey>> read_key(const std::filesystem::path& key_file);

// Makes a new key in `key_file` (its directory must exist). When a key file
// is there already, or appears meanwhile, that one is returned instead.
Result<std::shared_ptr<const SecretKey>> create_key(const std::filesystem::path& key_file);

}  // namespace vlm::vault
