// The vault each vault file was last read as or written with, kept in memory
// so that a file whose bytes did not change is neither parsed nor revealed
// again: reading a vault of 10,000 hosts (the parse, revealing every secret)
// takes about 150 ms.
//
// An entry is known by the SHA-256 digest of the file's bytes, and a reader
// reads the file each time and looks up that digest, so a file changed by
// anyone (another process, a sync, the user), also to bytes of the same
// size, is read anew; no time stamp is trusted. Whether the keys that
// revealed an entry's secrets can still be found is vault_file.cpp's check.
//
// One entry per path as given. Entries are never changed while shared:
// readers hold one through a KeptVaultRef, which lets go under the memory's
// lock, and take_kept_vault moves an entry out only when it is out of the
// memory and no reader holds it, else copies it. Safe from any thread;
// nothing here calls out while holding the memory's lock.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vault/records.hpp"
#include "vault/sealed_forms.hpp"

namespace vlm::vault {

// A vault with the protected forms of its secrets.
struct SealedVault {
  Vault vault;
  SealedForms forms;
};

struct KeptVault : SealedVault {
  KeptVault(std::string digest, SealedVault sealed) : SealedVault(std::move(sealed)), digest(std::move(digest)) {}

  std::string digest;  // of the file's bytes (own_file.hpp's file_digest)

  // get_vault's answer (vault_body), made at the first call.
  const std::string& body() const;

 private:
  mutable std::once_flag body_made_;
  mutable std::string body_;
};

// A reader's hold on a kept entry (or on none).
class KeptVaultRef {
 public:
  KeptVaultRef() = default;
  explicit KeptVaultRef(std::shared_ptr<const KeptVault> entry) : entry_(std::move(entry)) {}
  KeptVaultRef(KeptVaultRef&&) noexcept = default;
  KeptVaultRef& operator=(KeptVaultRef&&) = delete;
  ~KeptVaultRef();

  explicit operator bool() const { return entry_ != nullptr; }
  const KeptVault* operator->() const { return entry_.get(); }

 private:
  std::shared_ptr<const KeptVault> entry_;
};

// The entry of that path and digest, if one is kept.
KeptVaultRef kept_vault(const std::filesystem::path& path, const std::string& digest);

// The entry of that path and digest, no longer kept, to change: moved out
// when no reader holds it, else copied.
std::optional<SealedVault> take_kept_vault(const std::filesystem::path& path, const std::string& digest);

// Makes `entry` the one kept for the path, and holds it.
KeptVaultRef keep_vault(const std::filesystem::path& path, std::shared_ptr<KeptVault> entry);

}  // namespace vlm::vault
