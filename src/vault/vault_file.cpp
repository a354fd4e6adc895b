#include "vault/vault_file.hpp"

#include "common/file_io.hpp"
#include "vault/own_file.hpp"
#include "vault/records_json.hpp"
#include "vault/key_store.hpp"
#include "vault/vault_secrets.hpp"

namespace vlm::vault {
namespace fs = std::filesystem;
namespace {

bool holds_secrets(const Vault& vault) {
  for (const Host& host : vault.hosts) {
    if (host.password) return true;
  }
  for (const Identity& identity : vault.identities) {
    if (identity.password || identity.privateKey || identity.passphrase) return true;
  }
  return false;
}

constexpr std::string_view kKind = "vault";

}  // namespace

Result<Vault> load(const fs::path& vault_path) {
  Result<std::optional<std::string>> text = read_own_file(vault_path, kKind);
  if (!text) return std::move(text).error();
  if (!*text) return Vault{};
  VaultSecrets secrets(vault_path);
  Result<Vault> vault = deserialize_vault(**text, &secrets);
  if (!vault) return unusable_file(std::move(vault).error(), kKind, vault_path);
  return vault;
}

Status save(const fs::path& vault_path, const Vault& vault) {
  if (Status made = make_own_directory(vault_path); !made) return made;
  std::shared_ptr<const SecretKey> key;
  if (holds_secrets(vault)) {
    Result<std::shared_ptr<const SecretKey>> found = key_for_saving(vault_path);
    if (!found) return std::move(found).error();
    key = *found;
  }
  VaultSecrets secrets(vault_path, key);
  std::string text;
  serialize(vault, text, JsonForm::Indented, key ? &secrets : nullptr);
  return write_file_atomic(vault_path, text, 0600);
}

Result<FileLock> lock(const fs::path& vault_path) { return lock_own_file(vault_path, kKind); }

Status update(const fs::path& vault_path, const std::function<bool(Vault&)>& change) {
  Result<FileLock> held = lock(vault_path);
  if (!held) return std::move(held).error();
  Result<Vault> vault = load(vault_path);
  if (!vault) return std::move(vault).error();
  if (!change(*vault)) return {};
  return save(vault_path, *vault);
}

}  // namespace vlm::vault
