/*
 * Verifies a downloaded release. It decodes the Base64 public key and signature, checks their
 * lengths, and verifies an Ed25519 signature over a text built from the version and the body's
 * SHA-256. Finally it requires the version to be newer than the running one. Each failure is
 * returned through refused, with its common prefix.
 */
#include "update/signature.hpp"

#include <openssl/evp.h>

#include <memory>

#include "common/base64.hpp"
#include "update/version.hpp"
#include "vault/fingerprint.hpp"

namespace vlm::update {
namespace {

constexpr std::string_view kSignedPrefix = "com.orvandelkast.desktop update v1\n";
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

Error refused(const std::string& reason) { return Error("integrity check failed: " + reason); }

bool ed25519_verifies(const std::string& public_key, const std::string& signature, std::string_view text) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !context) return false;
  // The digest is null because Ed25519 verifies the whole message in one pass, so the one-shot
  // EVP_DigestVerify is used rather than update-and-final calls.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

}  // namespace

// For version "0.2.4" the text is the prefix, then "0.2.4\n", then the body's SHA-256 in hex, then
// a newline. Hashing keeps the signed text short whatever the body's size.
std::string signed_text(std::string_view version, std::string_view body) {
  std::string text(kSignedPrefix);
  text += version;
  text += '\n';
  text += vault::sha256_hex(body);
  text += '\n';
  return text;
}

Status verify_download(std::string_view public_key, const Manifest& manifest, std::string_view body,
                       std::string_view current_version) {
  if (public_key.empty()) return refused("no update key is set");
  auto key = base64_decode(public_key);
  if (!key || key->size() != kPublicKeyBytes) return refused("the update key is not an Ed25519 public key");
  auto signature = base64_decode(manifest.sig);
  if (!signature) return refused("the signature is not Base64: " + err(signature.error()));
  if (signature->size() != kSignatureBytes) {
    return refused("the signature has " + std::to_string(signature->size()) + " bytes, not 64");
  }
  if (!ed25519_verifies(*key, *signature, signed_text(manifest.version, body))) {
    return refused("the signature does not match the download");
  }
  // Checked only after the signature, so the version compared here is one the key holder signed.
  if (!is_newer(current_version, manifest.version)) {
    return refused("version " + manifest.version + " is not newer than " + std::string(current_version));
  }
  return {};
}

}  // namespace vlm::update
