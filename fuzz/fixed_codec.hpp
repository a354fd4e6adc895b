// The storage protection the fuzz targets reveal with: the program's own
// (app::TokenCodec), over a key file of fixed bytes 0x00 to 0x1f in a
// temporary directory of the target's, so corpus files may hold values that
// reveal. The desktop keyring is cut off first (no session bus), so a
// target never reads or writes the user's keyring.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/token_codec.hpp"
#include "common/file_io.hpp"
#include "fuzz_support.hpp"
#include "vault/secret_key.hpp"

namespace vlm::fuzz {

// The directory, made once and removed at exit.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path* directory = [] {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    std::string dir = (std::filesystem::temp_directory_path() / "vlm-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) fail("mkdtemp");
    auto* made = new std::filesystem::path(dir);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return made;
  }();
  return *directory;
}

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
