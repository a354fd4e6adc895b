// OpenSSH's text forms of a key pair, written from its parts in SSH wire
// encoding (RFC 4251 section 5).
//
// Private key: the "openssh-key-v1" structure with cipher "none" and key
// derivation "none", holding one key and its comment, in OpenSSH's armour: a
// begin line, the Base64 body in lines of 70 characters, an end line, each
// line ending with one LF. Public key: "<type> <Base64 blob>[ <comment>]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vlm::vault {

// SSH wire encoding, appended to `out`.
void put_u32(std::string& out, uint32_t value);
void put_string(std::string& out, std::string_view bytes);
// A non-negative integer given as big-endian bytes (leading zeros allowed).
void put_mpint(std::string& out, std::string_view big_endian);

struct SshKeyParts {
  std::string type;            // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"
  std::string public_blob;     // the public key in wire form, its type name first
  std::string private_fields;  // the private key's fields after the type name, in wire form
};

// `check` fills both check numbers of the structure.
std::string openssh_private_key(const SshKeyParts& key, std::string_view comment, uint32_t check);

// An empty comment writes no comment.
std::string openssh_public_key(const SshKeyParts& key, std::string_view comment);

}  // namespace vlm::vault
