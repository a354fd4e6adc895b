/*
 * Wraps read_file, passing its errors through unchanged, and refuses content that is not
 * well-formed UTF-8.
 */
#include "import/input_file.hpp"

#include "common/file_io.hpp"
#include "import/unicode_text.hpp"

namespace vlm::import {

Result<std::string> read_text_file(const std::filesystem::path& path, size_t max_mib) {
  Result<std::string> content = read_file(path, max_mib);
  if (content && !is_utf8(*content)) return Error("not UTF-8 text");
  return content;
}

}  // namespace vlm::import
