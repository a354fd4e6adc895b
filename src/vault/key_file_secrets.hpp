// The secret protection of the vault file, offered to every store of the
// program's secrets (the vault's secret fields, the page's account token), so
// all of them share one key and one rule for making it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "vault/records_json.hpp"
#include "vault/secret_key.hpp"

namespace vlm::vault {

// Protects and reveals with the key file beside the vault, read on the first
// protected value met (or given, for protecting).
class KeyFileSecrets final : public SecretCodec {
 public:
  explicit KeyFileSecrets(std::filesystem::path key_file, std::shared_ptr<const SecretKey> key = nullptr)
      : key_file_(std::move(key_file)), key_(std::move(key)) {}

  // Needs the key given at construction.
  ProtectedValue protect(std::string_view field, std::string_view plain) override;

  // Fails, naming the key file, when the value names another key or the key
  // file is missing or damaged.
  Result<std::string> reveal(std::string_view field, const ProtectedValue& value) override;

 private:
  std::filesystem::path key_file_;
  std::shared_ptr<const SecretKey> key_;
};

// The key to protect new values with. A key is made only when there is none
// and the vault file on disk holds no protected value that a lost key would
// strand (then loading the vault fails, and so does this).
Result<std::shared_ptr<const SecretKey>> key_for_saving(const std::filesystem::path& vault_path);

}  // namespace vlm::vault
