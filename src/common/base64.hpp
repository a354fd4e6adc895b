// Base64 of RFC 4648, standard alphabet, canonical "=" padding required.
//
// Decoding failures carry exactly one of the codec's texts:
//   "Invalid symbol {byte}, offset {i}."     a byte outside the alphabet, or a misplaced "="
//   "Invalid input length: {n}"              a length that leaves one lone symbol
//   "Invalid padding"                        missing or short padding
//   "Invalid last symbol {byte}, offset {i}." non-zero unused bits in the last symbol
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vlm {

std::string base64_encode(std::string_view bytes);

// Appends the encoding of `bytes` to `out` (no allocation beyond the growth of out).
void base64_encode_append(std::string_view bytes, std::string& out);

Result<std::string> base64_decode(std::string_view text);

}  // namespace vlm
