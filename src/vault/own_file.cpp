#include "vault/own_file.hpp"

#include <cerrno>

#include "common/file_io.hpp"

namespace vlm::vault {

Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path);
  if (text) return std::optional<std::string>(std::move(text).value());
  const std::optional<int> code = text.error().os_code();
  if (code == ENOENT || code == ENOTDIR) return std::optional<std::string>();
  return std::move(text).error();
}

}  // namespace vlm::vault
