/*
 * Seals one secret with XChaCha20-Poly1305 under a SecretKey, binding the field's JSON key as
 * associated data, and opens it again after checking the scheme and the key id. The sealed bytes
 * are the nonce followed by cipher text and tag, stored as Base64 in a ProtectedValue that carries
 * the key's name.
 */
#include "vault/secret_box.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/base64.hpp"
#include "platform/random.hpp"

namespace vlm::vault {
namespace {

constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The static local runs sodium_init once per process. A failed init aborts rather than letting the
// cipher run on an unready library.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("libsodium cannot start\n", stderr);
    std::abort();
  }
}

// Random nonces drawn from the kernel in batches: a vault save seals
// thousands of values, one system call each would dominate.
class NoncePool {
 public:
  // Each refill draws 256 nonces in one fill_random call.
  const unsigned char* next() {
    if (used_ == kBatch) {
      platform::fill_random(bytes_.data(), bytes_.size());
      used_ = 0;
    }
    return bytes_.data() + kNonceSize * used_++;
  }

 private:
  static constexpr size_t kBatch = 256;
  std::array<unsigned char, kNonceSize * kBatch> bytes_{};
  // Starting at kBatch makes the very first next() fill the pool.
  size_t used_ = kBatch;
};

const unsigned char* as_bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

Error damaged() { return Error("the protected data is damaged"); }

}  // namespace

ProtectedValue seal(const SecretKey& key, std::string_view field, std::string_view plain) {
  ensure_sodium();
  // thread_local gives each thread its own pool, so next() needs no lock.
  thread_local NoncePool nonces;
  // For example, a 10-byte plain value takes 24 + 10 + 16 = 50 bytes before Base64.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::copy_n(nonces.next(), kNonceSize, out);
  unsigned long long sealed_size = 0;
  // The nonce is copied to the front of out and also passed as the nonce argument, and the cipher
  // text and tag are written right after it.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + kNonceSize, &sealed_size, as_bytes(plain), plain.size(),
                                             as_bytes(field), field.size(), nullptr, out, key.bytes.data());
  return ProtectedValue{std::string(kProtectionScheme), key.name, base64_encode(sealed)};
}

Result<std::string> unseal(const SecretKey& key, std::string_view field, const ProtectedValue& value) {
  ensure_sodium();
  if (value.scheme != kProtectionScheme) {
    return Error("it is protected with `" + value.scheme + "`, which this program does not know");
  }
  // The key's id decides: a key moved into the keyring keeps its id.
  if (key_id_in(value.key) != key.id) {
    return Error("it was protected with the key " + value.key + ", not with " + key.name);
  }
  Result<std::string> sealed = base64_decode(value.data);
  // Anything shorter than nonce plus tag cannot be a sealed value, and the check also keeps the
  // size subtraction below from wrapping.
  if (!sealed || sealed->size() < kNonceSize + kTagSize) return damaged();
  const auto* in = as_bytes(*sealed);
  std::string plain(sealed->size() - kNonceSize - kTagSize, '\0');
  unsigned long long plain_size = 0;
  // Decryption fails on a wrong key, any changed byte, or a different field name, and each case is
  // reported as damaged.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr,
                                                 in + kNonceSize, sealed->size() - kNonceSize, as_bytes(field),
                                                 field.size(), in, key.bytes.data()) != 0) {
    return damaged();
  }
  return plain;
}

}  // namespace vlm::vault
