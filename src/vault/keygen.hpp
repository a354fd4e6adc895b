// Generation of a new SSH key pair, answered as OpenSSH texts. Nothing is
// stored. Keys come from OpenSSL 3 (seeded by the kernel's random source);
// the private key text from our own writer (openssh_key.hpp).
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vlm::vault {

struct GeneratedKey {
  std::string privateKey;   // OpenSSH private key text, not encrypted, LF line ends
  std::string publicKey;    // "<type> <Base64>[ <comment>]", no line end
  std::string fingerprint;  // sha256_fingerprint of the public key
};

// `kind` "ecdsa": ECDSA on NIST P-256; "rsa": RSA with 4096 bits and exponent
// 65537; any other text: Ed25519 (matched exactly, letter case included). An
// empty `comment` means none. Fails only when the crypto library does, with
// its own error text.
Result<GeneratedKey> generate_key(std::string_view kind, std::string_view comment);

// The answer of generate_key as compact JSON: privateKey, publicKey,
// fingerprint, in that order.
std::string to_json(const GeneratedKey& key);

}  // namespace vlm::vault
