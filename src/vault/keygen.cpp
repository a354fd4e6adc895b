/*
 * Generates ed25519, ECDSA P-256 or 4096-bit RSA key pairs with OpenSSL and turns them into
 * OpenSSH private and public key texts plus a SHA-256 fingerprint. Each *_parts function fills an
 * SshKeyParts with the type name, the public blob in SSH wire form and the private fields.
 * generate_key adds a random check word, formats the parts through openssh_key.hpp and wipes the
 * private fields. to_json writes the result as one compact JSON object.
 */
#include "vault/keygen.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "platform/random.hpp"
#include "vault/fingerprint.hpp"
#include "vault/json_write.hpp"
#include "vault/openssh_key.hpp"

namespace vlm::vault {
namespace {

// These deleters free the key and big numbers on every return path; BN_clear_free also wipes the
// number's memory first.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BnFree {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bignum = std::unique_ptr<BIGNUM, BnFree>;

// The crypto library's text for its latest failure.
Error crypto_error(std::string_view step) {
  // Takes the oldest queued error and then clears the rest of the queue, so a later failure does
  // not report a stale code; with no code queued the text stays "unknown error".
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return Error(text).context(std::string(step));
}

// Appends a big-number parameter of the key as an mpint.
bool put_bn_param(std::string& out, const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  // Returns false when the key has no such parameter; each caller then turns this into
  // crypto_error.
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  Bignum number(raw);
  // The buffer holds the number's minimal unsigned big-endian bytes; it is wiped after use because
  // it may hold a private value.
  std::string bytes(static_cast<size_t>(BN_num_bytes(number.get())), '\0');
  BN_bn2bin(number.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  put_mpint(out, bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return true;
}

Result<SshKeyParts> ed25519_parts() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return crypto_error("generate ed25519 key");
  unsigned char public_key[32], private_key[32];
  // In-out sizes: they give the buffer capacity and come back as 32, the raw ed25519 key length.
  size_t public_size = sizeof public_key, private_size = sizeof private_key;
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key, &public_size) != 1 ||
      EVP_PKEY_get_raw_private_key(key.get(), private_key, &private_size) != 1) {
    return crypto_error("read ed25519 key");
  }
  const std::string_view pub(reinterpret_cast<const char*>(public_key), public_size);
  SshKeyParts parts{"ssh-ed25519", {}, {}};
  put_string(parts.public_blob, parts.type);
  put_string(parts.public_blob, pub);
  // OpenSSH keeps the private seed followed by the public key.
  std::string seed_and_public(reinterpret_cast<const char*>(private_key), private_size);
  seed_and_public += pub;
  // The private fields hold the public key, then the 64 bytes of seed followed by the public key.
  put_string(parts.private_fields, pub);
  put_string(parts.private_fields, seed_and_public);
  OPENSSL_cleanse(private_key, sizeof private_key);
  OPENSSL_cleanse(seed_and_public.data(), seed_and_public.size());
  return parts;
}

Result<SshKeyParts> ecdsa_parts() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return crypto_error("generate ecdsa key");
  // For P-256 this is 65 bytes: the 0x04 marker, then 32 bytes of x and 32 of y.
  unsigned char point[65];  // uncompressed: 0x04, x, y
  size_t point_size = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_size) != 1) {
    return crypto_error("read ecdsa key");
  }
  const std::string_view q(reinterpret_cast<const char*>(point), point_size);
  SshKeyParts parts{"ecdsa-sha2-nistp256", {}, {}};
  put_string(parts.public_blob, parts.type);
  put_string(parts.public_blob, "nistp256");
  put_string(parts.public_blob, q);
  put_string(parts.private_fields, "nistp256");
  put_string(parts.private_fields, q);
  // The private scalar, appended as an mpint after the curve name and the point.
  if (!put_bn_param(parts.private_fields, key.get(), OSSL_PKEY_PARAM_PRIV_KEY)) return crypto_error("read ecdsa key");
  return parts;
}

Result<SshKeyParts> rsa_parts() {
  // The size_t cast matters because RSA's bit count travels as a variadic argument that OpenSSL
  // reads as size_t.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(4096)));
  if (!key) return crypto_error("generate rsa key");
  SshKeyParts parts{"ssh-rsa", {}, {}};
  put_string(parts.public_blob, parts.type);
  // The public blob takes e before n, the ssh-rsa wire order, while the private fields start with
  // n.
  bool ok = put_bn_param(parts.public_blob, key.get(), OSSL_PKEY_PARAM_RSA_E) &&
            put_bn_param(parts.public_blob, key.get(), OSSL_PKEY_PARAM_RSA_N);
  // n, e, d, q^-1 mod p, p, q: the order OpenSSH keeps them in.
  for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2}) {
    // ok short-circuits, so after the first missing parameter nothing more is read and the partly
    // filled parts are dropped.
    ok = ok && put_bn_param(parts.private_fields, key.get(), name);
  }
  if (!ok) return crypto_error("read rsa key");
  return parts;
}

Result<SshKeyParts> generate_parts(std::string_view kind) {
  if (kind == "ecdsa") return ecdsa_parts();
  if (kind == "rsa") return rsa_parts();
  // Any kind other than "ecdsa" or "rsa", including an empty one, yields ed25519.
  return ed25519_parts();
}

}  // namespace

Result<GeneratedKey> generate_key(std::string_view kind, std::string_view comment) {
  uint32_t check = 0;
  // The random check word is handed to openssh_private_key along with the parts.
  platform::fill_random(&check, sizeof check);
  Result<SshKeyParts> parts = generate_parts(kind);
  if (!parts) return std::move(parts).error();
  GeneratedKey key{openssh_private_key(*parts, comment, check), openssh_public_key(*parts, comment),
                   sha256_fingerprint(parts->public_blob)};
  // Only the parts' private fields are wiped here; the private key text itself is still in
  // key.privateKey.
  OPENSSL_cleanse(parts->private_fields.data(), parts->private_fields.size());
  return key;
}

std::string to_json(const GeneratedKey& key) {
  std::string out;
  // Produces e.g. {"privateKey":"…","publicKey":"…","fingerprint":"SHA256:…"} with no white space.
  JsonWriter writer(out, JsonForm::Compact);
  writer.begin_object();
  writer.key("privateKey");
  writer.text(key.privateKey);
  writer.key("publicKey");
  writer.text(key.publicKey);
  writer.key("fingerprint");
  writer.text(key.fingerprint);
  writer.end_object();
  return out;
}

}  // namespace vlm::vault
