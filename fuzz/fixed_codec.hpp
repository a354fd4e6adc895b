// The storage protection the fuzz targets reveal with: the program's own
// (app::TokenCodec), over a key file of fixed bytes 0x00 to 0x1f in
// the target's scratch directory, so corpus files may hold values that
// reveal. The scratch directory cuts the desktop keyring off (no session
// bus), so a target never reads or writes the user's keyring.
#pragma once

#include <filesystem>

#include "app/token_codec.hpp"
#include "common/file_io.hpp"
#include "fuzz_support.hpp"
#include "vault/secret_key.hpp"

namespace vlm::fuzz {

inline app::TokenCodec& fixed_codec() {
  static app::TokenCodec* codec = [] {
    const std::filesystem::path vault = scratch_dir() / "vault.json";
    std::string key(32, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
    if (!write_file_atomic(vault::key_file_path(vault), key, 0600)) fail("write the key file");
    return new app::TokenCodec(vault);
  }();
  return *codec;
}

}  // namespace vlm::fuzz
