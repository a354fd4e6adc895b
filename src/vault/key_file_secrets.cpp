/*
 * Seals and unseals vault field values with the key from the key file, reading that key once on
 * first need and keeping it, and picks or makes the key that new values are saved with.
 */
#include "vault/key_file_secrets.hpp"

#include <cerrno>

#include "vault/secret_box.hpp"
#include "vault/vault_file.hpp"

namespace vlm::vault {
namespace fs = std::filesystem;

ProtectedValue KeyFileSecrets::protect(std::string_view field, std::string_view plain) {
  // key_ must be non-null here; only reveal loads the key lazily.
  return seal(*key_, field, plain);
}

Result<std::string> KeyFileSecrets::reveal(std::string_view field, const ProtectedValue& value) {
  const std::string label = "cannot reveal `" + std::string(field) + "`";
  if (!key_) {
    Result<std::shared_ptr<const SecretKey>> key = read_key(key_file_);
    // A failed read leaves key_ null, so a later reveal tries the file again.
    if (!key) return std::move(key).error().context(label);
    key_ = *key;
  }
  // Only values whose key name starts with "file:" are checked against the file's key; any other
  // name goes straight to unseal.
  if (value.key.rfind("file:", 0) == 0 && value.key != key_->name) {
    return Error("it was protected with the key " + value.key + ", but the key file " + key_file_.string() +
                 " holds the key " + key_->name)
        .context(label);
  }
  return unseal(*key_, field, value).context(label);
}

Result<std::shared_ptr<const SecretKey>> key_for_saving(const fs::path& vault_path) {
  const fs::path key_file = key_file_path(vault_path);
  Result<std::shared_ptr<const SecretKey>> key = read_key(key_file);
  // Only a missing key file (ENOENT) leads on to making a key; any other read failure is returned,
  // so a damaged file is never replaced.
  if (key || key.error().os_code() != ENOENT) return key;
  // The vault is loaded first; if loading fails, that error is returned and no key is created.
  if (Result<Vault> on_disk = load(vault_path); !on_disk) return std::move(on_disk).error();
  return create_key(key_file);
}

}  // namespace vlm::vault
