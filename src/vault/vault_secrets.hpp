// The secret protection of the vault file, offered to every store of the
// program's secrets (the vault's secret fields, the page's account token), so
// all of them share one key and one rule for finding and making it
// (key_store.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "vault/records_json.hpp"
#include "vault/sealed_forms.hpp"
#include "vault/secret_key.hpp"

namespace vlm::vault {

// Protects with the key given (key_for_saving); reveals each value with the
// key it names, found where that key lives. Keeps every form it reveals or
// writes (`kept`); given the forms kept from the file it replaces
// (`earlier`), it writes a value that did not change in its earlier form.
class VaultSecrets final : public SecretCodec {
 public:
  explicit VaultSecrets(std::filesystem::path vault_path, std::shared_ptr<const SecretKey> key = nullptr,
                        SealedForms earlier = {})
      : vault_path_(std::move(vault_path)), key_(std::move(key)), earlier_(std::move(earlier)) {}

  // Needs the key given at construction.
  ProtectedValue protect(std::string_view owner, std::string_view field, std::string_view plain) override;

  // Fails, naming where the key was looked for, when the key the value names
  // cannot be found, or the value does not reveal with it.
  Result<std::string> reveal(std::string_view owner, std::string_view field, const ProtectedValue& value) override;

  SealedForms& kept() { return kept_; }

 private:
  std::filesystem::path vault_path_;
  std::shared_ptr<const SecretKey> key_;
  // The key of the last value revealed: a vault's values share one key.
  std::shared_ptr<const SecretKey> found_;
  SealedForms earlier_;
  SealedForms kept_;
};

}  // namespace vlm::vault
