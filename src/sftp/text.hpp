// Remote names and server messages are bytes; the interface gets text.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vlm::sftp {

// `bytes` as UTF-8 text: valid UTF-8 unchanged; each maximal ill-formed
// part (Unicode's recommended practice) replaced by U+FFFD, so a name that
// is not UTF-8 still shows, recognisably, in a listing.
std::string valid_utf8(std::string_view bytes);

// A remote path as the interface holds it: text that names exactly one
// byte string. Valid UTF-8 without NUL is its own text, unchanged; every
// byte of an ill-formed part, and every NUL byte, becomes a NUL character
// followed by the byte's two lower-case hex digits ("x\xFF" gives
// "x\u0000ff"). No file name holds a NUL, so no listed name is ever taken
// for an escape, and the paths of all others stay as they are.
std::string path_text(std::string_view bytes);
// The bytes a path_text names (text without NUL: itself). Text with a NUL
// that path_text would not have written is refused: "invalid remote path".
Result<std::string> path_bytes(std::string_view text);
// A path_text shown to a person: its bytes as valid_utf8 gives them.
std::string readable_path(std::string_view text);

}  // namespace vlm::sftp
