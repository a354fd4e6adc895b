#include "vault/openssh_key.hpp"

#include "common/base64.hpp"

namespace vlm::vault {
namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr size_t kBlockSize = 8;  // of the cipher "none"
constexpr size_t kLineLength = 70;

}  // namespace

void put_u32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void put_string(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

void put_mpint(std::string& out, std::string_view big_endian) {
  while (!big_endian.empty() && big_endian.front() == '\0') big_endian.remove_prefix(1);
  // A set top bit would read as negative: a zero byte goes in front.
  const bool pad = !big_endian.empty() && (static_cast<unsigned char>(big_endian.front()) & 0x80) != 0;
  put_u32(out, static_cast<uint32_t>(big_endian.size() + (pad ? 1 : 0)));
  if (pad) out += '\0';
  out.append(big_endian);
}

std::string openssh_private_key(const SshKeyParts& key, std::string_view comment, uint32_t check) {
  std::string secret;
  put_u32(secret, check);
  put_u32(secret, check);
  put_string(secret, key.type);
  secret += key.private_fields;
  put_string(secret, comment);
  for (char pad = 1; secret.size() % kBlockSize != 0; ++pad) secret += pad;

  std::string body(kMagic);
  put_string(body, "none");  // cipher
  put_string(body, "none");  // key derivation
  put_string(body, "");      // its options
  put_u32(body, 1);          // one key
  put_string(body, key.public_blob);
  put_string(body, secret);

  const std::string encoded = base64_encode(body);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t at = 0; at < encoded.size(); at += kLineLength) {
    text.append(encoded, at, kLineLength);
    text += '\n';
  }
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  return text;
}

std::string openssh_public_key(const SshKeyParts& key, std::string_view comment) {
  std::string line = key.type + " " + base64_encode(key.public_blob);
  if (!comment.empty()) line.append(" ").append(comment);
  return line;
}

}  // namespace vlm::vault
