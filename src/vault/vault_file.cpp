#include "vault/vault_file.hpp"

#include <new>

#include "vault/key_store.hpp"
#include "vault/own_file.hpp"
#include "vault/records_json.hpp"
#include "vault/vault_memory.hpp"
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

// A vault kept in memory stands for the file only while every key that
// revealed its secrets is still found where it lives: with a key file
// removed or replaced since, the file is read anew and fails as it would.
bool keys_found(const fs::path& vault_path, const SealedForms& forms) {
  for (const std::string& name : forms.key_names()) {
    if (!find_key(vault_path, name)) return false;
  }
  return true;
}

Result<SealedVault> parse(const fs::path& vault_path, std::string_view text) {
  VaultSecrets secrets(vault_path);
  Result<Vault> vault = deserialize_vault(text, &secrets);
  if (!vault) return unusable_file(std::move(vault).error(), kKind, vault_path);
  return SealedVault{std::move(vault).value(), std::move(secrets.kept())};
}

// The vault in the file, kept in memory for the next read; none for a
// missing file.
Result<KeptVaultRef> load_kept(const fs::path& vault_path) {
  Result<std::optional<OwnFileText>> text = read_own_file(vault_path, kKind);
  if (!text) return std::move(text).error();
  if (!*text) return KeptVaultRef();
  OwnFileText& file = **text;
  if (KeptVaultRef kept = kept_vault(vault_path, file.digest); kept && keys_found(vault_path, kept->forms)) {
    return kept;
  }
  Result<SealedVault> read = parse(vault_path, file.bytes);
  if (!read) return std::move(read).error();
  return keep_vault(vault_path, std::make_shared<KeptVault>(std::move(file.digest), std::move(read).value()));
}

// The vault in the file to change, taken out of memory: a change that is not
// saved leaves none there.
Result<SealedVault> load_to_change(const fs::path& vault_path) {
  Result<std::optional<OwnFileText>> text = read_own_file(vault_path, kKind);
  if (!text) return std::move(text).error();
  if (!*text) return SealedVault{};
  OwnFileText& file = **text;
  if (std::optional<SealedVault> kept = take_kept_vault(vault_path, file.digest);
      kept && keys_found(vault_path, kept->forms)) {
    return std::move(*kept);
  }
  return parse(vault_path, file.bytes);
}

// Writes the vault, its unchanged secrets in their earlier forms, and keeps
// it in memory as the file now holds it. Once the file is written, nothing
// fails.
Status store(const fs::path& vault_path, SealedVault sealed) {
  if (Status made = make_own_directory(vault_path); !made) return made;
  std::shared_ptr<const SecretKey> key;
  if (holds_secrets(sealed.vault)) {
    Result<std::shared_ptr<const SecretKey>> found = key_for_saving(vault_path);
    if (!found) return std::move(found).error();
    key = *found;
  }
  VaultSecrets secrets(vault_path, key, std::move(sealed.forms));
  std::string text;
  serialize(sealed.vault, text, JsonForm::Indented, key ? &secrets : nullptr);
  if (Status written = write_own_file(vault_path, kKind, text); !written) return written;
  // Written: so it is answered, also when no memory is left to keep it (the
  // next read then reads the file).
  try {
    keep_vault(vault_path, std::make_shared<KeptVault>(
                               file_digest(text), SealedVault{std::move(sealed.vault), std::move(secrets.kept())}));
  } catch (const std::bad_alloc&) {
  }
  return {};
}

}  // namespace

Result<Vault> load(const fs::path& vault_path) {
  Result<KeptVaultRef> kept = load_kept(vault_path);
  if (!kept) return std::move(kept).error();
  return *kept ? (*kept)->vault : Vault{};
}

Result<std::string> load_body(const fs::path& vault_path) {
  Result<KeptVaultRef> kept = load_kept(vault_path);
  if (!kept) return std::move(kept).error();
  return *kept ? (*kept)->body() : vault_body(Vault{});
}

Status save(const fs::path& vault_path, const Vault& vault) { return store(vault_path, SealedVault{vault, {}}); }

Result<FileLock> lock(const fs::path& vault_path) { return lock_own_file(vault_path, kKind); }

Status update(const fs::path& vault_path, const std::function<bool(Vault&)>& change) {
  ChangeGroup group(vault_path);
  if (Status changed = group.change(change); !changed) return changed;
  return group.commit();
}

struct ChangeGroup::Held {
  FileLock lock;
  SealedVault sealed;
};

ChangeGroup::ChangeGroup(fs::path vault_path) : path_(std::move(vault_path)) {}

ChangeGroup::~ChangeGroup() = default;

Status ChangeGroup::change(const std::function<bool(Vault&)>& change) {
  if (failure_) return *failure_;
  if (!held_) {
    Result<FileLock> locked = lock(path_);
    if (!locked) return *(failure_ = std::move(locked).error());
    Result<SealedVault> sealed = load_to_change(path_);
    if (!sealed) return *(failure_ = std::move(sealed).error());
    held_ = std::make_unique<Held>(Held{std::move(locked).value(), std::move(sealed).value()});
  }
  if (change(held_->sealed.vault)) to_write_ = true;
  return {};
}

Status ChangeGroup::commit() {
  if (!held_ || !to_write_) return {};
  std::unique_ptr<Held> held = std::move(held_);
  return store(path_, std::move(held->sealed));
}

}  // namespace vlm::vault
