// Fingerprints of SSH public keys given in OpenSSH's one-line form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vlm::import {

// The SHA-256 fingerprint ("SHA256:" and 43 Base64 characters) of the public
// key `type` + blank + `base64`, or none when that is not a public key:
// Base64 that is not canonical, a blob whose own type name is not `type`, or
// a blob that the SSH library (libssh) cannot read as a key of that type.
std::optional<std::string> public_key_fingerprint(std::string_view type, std::string_view base64);

}  // namespace vlm::import
