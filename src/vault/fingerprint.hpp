// SHA-256 digests as the program shows them: the fingerprint of an SSH public
// key (known hosts, generated keys) and the plain hex digest (updates, the
// vault file kept in memory).
#pragma once

#include <string>
#include <string_view>

namespace vlm::vault {

// "SHA256:" and the SHA-256 digest of `public_key_blob` (the key in SSH wire
// form, RFC 4253) in standard Base64 without "=" padding (43 characters).
std::string sha256_fingerprint(std::string_view public_key_blob);

// The SHA-256 digest of `bytes` in lower-case hex (64 characters).
std::string sha256_hex(std::string_view bytes);

}  // namespace vlm::vault
