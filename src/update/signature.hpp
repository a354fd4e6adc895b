// The integrity check of a download, before anything of it is written.
//
// A release is signed with Ed25519 (RFC 8032) over the text
//   "com.orvandelkast.desktop update v1\n" + version + "\n" +
//   lower-case hex of the download's SHA-256 + "\n"
// and the manifest carries the signature's Base64 as `sig`. The program
// trusts one public key (settings.hpp). Signing the version too means a
// signed older release cannot be passed off under a newer number, and the
// version must be newer than the running one, so no signed older release can
// be installed either. scripts/sign-update makes keys and signatures.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "update/manifest.hpp"

namespace vlm::update {

// The text that is signed.
std::string signed_text(std::string_view version, std::string_view body);

// Passes when `public_key` (Base64) is set, the manifest's `sig` is the
// Base64 of 64 bytes that verify over signed_text(version, body) under it,
// and the manifest's version is newer than `current_version`. Otherwise
// "integrity check failed: {reason}".
Status verify_download(std::string_view public_key, const Manifest& manifest, std::string_view body,
                       std::string_view current_version);

}  // namespace vlm::update
