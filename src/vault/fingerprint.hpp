// The SHA-256 fingerprint of an SSH public key, as known hosts and generated
// keys show it.
#pragma once

#include <string>
#include <string_view>

namespace vlm::vault {

// "SHA256:" and the SHA-256 digest of `public_key_blob` (the key in SSH wire
// form, RFC 4253) in standard Base64 without "=" padding (43 characters).
std::string sha256_fingerprint(std::string_view public_key_blob);

}  // namespace vlm::vault
