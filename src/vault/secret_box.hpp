// Protection of one secret text with the vault's key.
//
// XChaCha20-Poly1305 (libsodium), a fresh random 24-byte nonce per value, the
// field's JSON key as associated data (a value moved into another kind of
// field does not reveal). The protected form names the cipher and the key;
// its data is Base64 of the nonce followed by the cipher text and tag.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "vault/records_json.hpp"
#include "vault/secret_key.hpp"

namespace vlm::vault {

inline constexpr std::string_view kProtectionScheme = "xchacha20poly1305";

ProtectedValue seal(const SecretKey& key, std::string_view field, std::string_view plain);

// Fails, naming why, when the form is not ours, names another key, or its
// data is damaged.
Result<std::string> unseal(const SecretKey& key, std::string_view field, const ProtectedValue& value);

}  // namespace vlm::vault
