#include "vault/vault_file.hpp"

#include <cerrno>

#include "common/file_io.hpp"
#include "vault/own_file.hpp"
#include "vault/records_json.hpp"
#include "vault/secret_box.hpp"
#include "vault/secret_key.hpp"

namespace vlm::vault {
namespace fs = std::filesystem;
namespace {

// Protects and reveals with the key file beside the vault, read on the first
// protected value met.
class KeyFileSecrets final : public SecretCodec {
 public:
  explicit KeyFileSecrets(fs::path key_file, std::shared_ptr<const SecretKey> key = nullptr)
      : key_file_(std::move(key_file)), key_(std::move(key)) {}

  ProtectedValue protect(std::string_view field, std::string_view plain) override {
    return seal(*key_, field, plain);
  }

  Result<std::string> reveal(std::string_view field, const ProtectedValue& value) override {
    const std::string label = "cannot reveal `" + std::string(field) + "`";
    if (!key_) {
      Result<std::shared_ptr<const SecretKey>> key = read_key(key_file_);
      if (!key) return std::move(key).error().context(label);
      key_ = *key;
    }
    if (value.key.rfind("file:", 0) == 0 && value.key != key_->name) {
      return Error("it was protected with the key " + value.key + ", but the key file " + key_file_.string() +
                   " holds the key " + key_->name)
          .context(label);
    }
    return unseal(*key_, field, value).context(label);
  }

 private:
  fs::path key_file_;
  std::shared_ptr<const SecretKey> key_;
};

bool holds_secrets(const Vault& vault) {
  for (const Host& host : vault.hosts) {
    if (host.password) return true;
  }
  for (const Identity& identity : vault.identities) {
    if (identity.password || identity.privateKey || identity.passphrase) return true;
  }
  return false;
}

// The key to save with. A key is made only when there is none and the file
// on disk holds no protected value that a lost key would strand.
Result<std::shared_ptr<const SecretKey>> key_for_saving(const fs::path& vault_path) {
  const fs::path key_file = key_file_path(vault_path);
  Result<std::shared_ptr<const SecretKey>> key = read_key(key_file);
  if (key || key.error().os_code() != ENOENT) return key;
  if (Result<Vault> on_disk = load(vault_path); !on_disk) return std::move(on_disk).error();
  return create_key(key_file);
}

std::string unusable(const fs::path& vault_path) {
  return "cannot use the vault file " + vault_path.string() + " (kept unchanged)";
}

}  // namespace

Result<Vault> load(const fs::path& vault_path) {
  Result<std::optional<std::string>> text = read_own_file(vault_path);
  if (!text) return std::move(text).error().context(unusable(vault_path));
  if (!*text) return Vault{};
  KeyFileSecrets secrets(key_file_path(vault_path));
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
  KeyFileSecrets secrets(key_file_path(vault_path), key);
  std::string text;
  serialize(vault, text, JsonForm::Indented, key ? &secrets : nullptr);
  return write_file_atomic(vault_path, text, 0600);
}

}  // namespace vlm::vault
