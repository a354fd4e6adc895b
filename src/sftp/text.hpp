// Remote names and server messages are bytes; the interface gets text.
#pragma once

#include <string>
#include <string_view>

namespace vlm::sftp {

// `bytes` as UTF-8 text: valid UTF-8 unchanged; each maximal ill-formed
// part (Unicode's recommended practice) replaced by U+FFFD, so a name that
// is not UTF-8 still shows, recognisably, in a listing.
std::string valid_utf8(std::string_view bytes);

}  // namespace vlm::sftp
