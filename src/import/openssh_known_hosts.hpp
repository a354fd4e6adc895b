// Reading the lines of an OpenSSH "known_hosts" file as KnownHost entries.
//
// Only the plain form is understood: "host key-type base64 [comment]", with
// "[host]:port" for a port other than 22. Marker lines ("@cert-authority",
// "@revoked"), comma-separated host lists and hashed names ("|1|...") are
// not recognised: their first field is kept as the host, unchanged.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "vault/records.hpp"

namespace vlm::import {

// The entries of a known_hosts text in line order, duplicates included.
// Lines end at LF (a CR before it goes with the white space). Each line is
// trimmed of white space and split into fields at runs of it (white space of
// unicode_text.hpp); blank lines, lines starting with "#" and lines of fewer
// than three fields give nothing, and fields after the third are a comment.
//   host, port: from the first field; "[name]:port" gives the text before the
//     last "]:" without its leading "["s, and the port read as decimal 0..65535
//     (a leading "+" allowed), or 22 when it is not such a number; any other
//     first field is the host, with port 22.
//   keyType: the second field; key: the second and third fields, one blank
//     between; fingerprint: that of public_key.hpp, or empty when the key
//     does not parse.
// `text` must be UTF-8.
std::vector<vault::KnownHost> parse_known_hosts(std::string_view text);

}  // namespace vlm::import
