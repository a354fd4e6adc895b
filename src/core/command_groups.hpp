// The command table, one group per owning module. Each group's file holds the
// thin function of each of its commands next to its table entry.
#pragma once

#include <vector>

#include "core/dispatcher.hpp"

namespace vlm {

std::vector<CommandEntry> session_commands();  // commands_session.cpp
std::vector<CommandEntry> vault_commands();    // commands_vault.cpp
std::vector<CommandEntry> import_commands();   // commands_import.cpp
std::vector<CommandEntry> pty_commands();      // commands_pty.cpp
std::vector<CommandEntry> ssh_commands();      // commands_ssh.cpp
std::vector<CommandEntry> forward_commands();  // commands_forward.cpp
std::vector<CommandEntry> sftp_commands();     // commands_sftp.cpp
std::vector<CommandEntry> update_commands();   // commands_update.cpp

}  // namespace vlm
