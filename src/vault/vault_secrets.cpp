/*
 * Protects and reveals the vault's secret fields, recording each plain value with its protected
 * form in kept_ so a later save can write unchanged values in their earlier form.
 */
#include "vault/vault_secrets.hpp"

#include "vault/key_store.hpp"
#include "vault/secret_box.hpp"

namespace vlm::vault {

ProtectedValue VaultSecrets::protect(std::string_view owner, std::string_view field, std::string_view plain) {
  // Earlier forms are offered under the current key's name; only a value with no earlier form
  // passed on is sealed afresh.
  if (std::optional<ProtectedValue> form = earlier_.pass_on(owner, field, plain, key_->name, kept_)) return *form;
  ProtectedValue form = seal(*key_, field, plain);
  kept_.keep(owner, field, plain, form);
  return form;
}

Result<std::string> VaultSecrets::reveal(std::string_view owner, std::string_view field,
                                         const ProtectedValue& value) {
  const std::string label = "cannot reveal `" + std::string(field) + "`";
  // The last key found is reused while values name the same key id; otherwise it is looked up
  // where that key lives.
  if (!found_ || found_->id != key_id_in(value.key)) {
    Result<std::shared_ptr<const SecretKey>> key = find_key(vault_path_, value.key);
    if (!key) return std::move(key).error().context(label);
    found_ = *key;
  }
  Result<std::string> plain = unseal(*found_, field, value).context(label);
  if (plain) kept_.keep(owner, field, *plain, value);
  return plain;
}

}  // namespace vlm::vault
