/*
 * Gathers every command group's entries, in the listed group order, into one table built once.
 */
#include "core/command_groups.hpp"
#include "core/dispatcher.hpp"

namespace vlm {

std::span<const CommandEntry> command_table() {
  // Built on the first call; being static, it outlives every span returned over it.
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> all;
    for (auto group : {session_commands, vault_commands, import_commands, pty_commands, ssh_commands,
                       forward_commands, sftp_commands, update_commands}) {
      for (CommandEntry& entry : group()) all.push_back(std::move(entry));
    }
    return all;
  }();
  return table;
}

}  // namespace vlm
