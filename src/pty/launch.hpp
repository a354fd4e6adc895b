// Which program a new local terminal runs, and where it starts.
//
//  - program: `shell` when given and not empty; else $SHELL when set and not
//    empty; else "/bin/sh". It gets no arguments.
//  - start directory: $HOME when set and not empty (the terminal layer uses
//    it when it names an existing directory, else the host's current one).
#pragma once

#include <optional>
#include <string>

#include "platform/pseudo_terminal.hpp"

namespace vlm::pty {

inline constexpr const char* kFallbackShell = "/bin/sh";

platform::TerminalCommand terminal_command(const std::optional<std::string>& shell);

}  // namespace vlm::pty
