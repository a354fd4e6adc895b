// The update server's answer, and the argument of update_apply.
//
//   {"version":"0.2.4","url":"https://.../client","sig":"Base64..."}
//
// All three keys are required and are JSON texts; a record may also be given
// as an array of its three values in that order. Reading follows the vault's
// record rules (vault/records_json.hpp): other keys are skipped, a key given
// twice fails, a value of another type fails, nothing but white space may
// follow the value. Writing is compact, the keys in the order above.
//
// `sig` is the Base64 of the Ed25519 signature that vouches for the download
// (signature.hpp).
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json_read.hpp"

namespace vlm::update {

struct Manifest {
  std::string version;
  std::string url;
  std::string sig;

  bool operator==(const Manifest&) const = default;
};

// Reads the server's body (UTF-8 JSON text); the reader's error text on a fault.
Result<Manifest> read_manifest(std::string_view text);

// The compact JSON object: update_check's answer.
std::string manifest_json(const Manifest& manifest);

}  // namespace vlm::update

namespace vlm {

// The `man` argument of update_apply.
template <> Result<update::Manifest> decode_json<update::Manifest>(const Json& value);

}  // namespace vlm
