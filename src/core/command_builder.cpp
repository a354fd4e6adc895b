/*
 * Builds the error texts of argument decoding; the missing-key text becomes the cause inside the
 * invalid-args text.
 */
#include "core/command_builder.hpp"

namespace vlm {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  std::string text = "invalid args `";
  // Key "path", command "sftp_list", cause "x" give "invalid args `path` for command `sftp_list`:
  // x".
  text.append(key).append("` for command `").append(command).append("`: ").append(cause);
  return text;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" missing required key ").append(key);
  return text;
}

}  // namespace vlm
