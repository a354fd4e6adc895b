/*
 * Picks the program and start directory for a new terminal: an explicit non-empty shell, else
 * $SHELL, else the fallback; HOME is taken when non-empty, without checking here that it exists.
 */
#include "pty/launch.hpp"

#include <cstdlib>

namespace vlm::pty {
namespace {

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

platform::TerminalCommand terminal_command(const std::optional<std::string>& shell) {
  platform::TerminalCommand command;
  if (shell && !shell->empty()) {
    command.program = *shell;
  } else {
    command.program = non_empty_env("SHELL").value_or(kFallbackShell);
  }
  if (auto home = non_empty_env("HOME")) command.start_dir = std::filesystem::path(*home);
  return command;
}

}  // namespace vlm::pty
