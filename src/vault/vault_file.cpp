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

std::string unusable(const fs::path& vault_path) {
  return "cannot use the vault file " + vault_path.string() + " (kept unchanged)";
}

}  // namespace

Result<Vault> load(const fs::path& vault_path) {
  Result<std::optional<std::string>> text = read_own_file(vault_path);
  if (!text) return std::move(text).error().context(unusable(vault_path));
  if (!*text) return Vault{};
  VaultSecrets secrets(vault_path);
  return deserialize_vault(**text, &secrets).context(unusable(vault_path));
}

Status save(const fs::path& vault_path, const Vault& vault) {
  if (Status made = create_dirs(vault_path.parent_path(), 0700); !made) return made;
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

}  // namespace vlm::vault
