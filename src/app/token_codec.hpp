// The protection of the page's protected storage (its account token): the
// vault's own secret protection and key, so one key (in the desktop keyring
// or the key file) guards every secret the program keeps. A stored value is
// the compact JSON of the protected form ({"protected":..,"key":..,"data":..});
// the storage key, prefixed with "storage:", is bound into it, so a value
// moved under another key or into a vault field does not reveal. Calls may
// wait for the keyring's prompt: never on the GTK main thread.
#pragma once

#include <filesystem>

#include "window/protected_store.hpp"

namespace vlm::app {

class TokenCodec final : public window::SecretCodec {
 public:
  explicit TokenCodec(std::filesystem::path vault_path) : vault_path_(std::move(vault_path)) {}

  Result<std::string> protect(std::string_view name, std::string_view plain) override;
  Result<std::string> reveal(std::string_view name, std::string_view stored) override;

 private:
  std::filesystem::path vault_path_;
};

}  // namespace vlm::app
