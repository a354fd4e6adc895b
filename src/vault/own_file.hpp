// Reading one of the vault's own files (vault.json, known_hosts.json) whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace vlm::vault {

// The file's bytes, or none when there is no such file (nothing at the path,
// or a part of the path that is not a directory). Other failures are the
// system's error.
Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path);

}  // namespace vlm::vault
