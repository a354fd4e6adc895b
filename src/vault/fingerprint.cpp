/*
 * Hashes bytes with SHA-256 through OpenSSL's one-shot EVP_Digest and renders the digest either as
 * an SSH-style Base64 fingerprint or as lower-case hex.
 */
#include "vault/fingerprint.hpp"

#include <openssl/evp.h>

#include "common/base64.hpp"

namespace vlm::vault {

std::string sha256_fingerprint(std::string_view public_key_blob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  // EVP_Digest sets this to the digest length, 32 for SHA-256.
  unsigned int size = 0;
  EVP_Digest(public_key_blob.data(), public_key_blob.size(), digest, &size, EVP_sha256(), nullptr);
  std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first: the byte 0xA7 becomes "a7".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace vlm::vault
