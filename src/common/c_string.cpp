/*
 * Detects an embedded NUL and turns it into a failure that names the field; text without one
 * passes as success.
 */
#include "common/c_string.hpp"

#include <string>

namespace vlm {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Status refuse_nul(std::string_view field, std::string_view text) {
  if (!holds_nul(text)) return {};
  return Error("`" + std::string(field) + "` contains a NUL character");
}

}  // namespace vlm
