#include "import/public_key.hpp"

#include <libssh/libssh.h>

#include <cstdint>

#include "common/base64.hpp"
#include "vault/fingerprint.hpp"

namespace vlm::import {
namespace {

// The first string of a blob in SSH wire form (RFC 4251): the key's type name.
std::optional<std::string_view> blob_type(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(blob[i])); };
  const uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (length > blob.size() - 4) return std::nullopt;
  return blob.substr(4, length);
}

}  // namespace

std::optional<std::string> public_key_fingerprint(std::string_view type, std::string_view base64) {
  Result<std::string> blob = base64_decode(base64);
  if (!blob || blob_type(*blob) != type) return std::nullopt;
  // libssh reads the key by the type it is told, ignoring the blob's own name
  // (checked above).
  const std::string type_name(type);
  const enum ssh_keytypes_e key_type = ssh_key_type_from_name(type_name.c_str());
  if (key_type == SSH_KEYTYPE_UNKNOWN) return std::nullopt;
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(std::string(base64).c_str(), key_type, &key) != SSH_OK) return std::nullopt;
  ssh_key_free(key);
  return vault::sha256_fingerprint(*blob);
}

}  // namespace vlm::import
