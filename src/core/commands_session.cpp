// Commands of the shared account-session file.
#include "core/command_builder.hpp"
#include "core/command_groups.hpp"
#include "core/session_file.hpp"

namespace vlm {
namespace {

// The token comes first among the arguments but second in the call: write takes the email before
// it.
Reply vlm_shared_write(CommandContext&, std::string token, std::string email) {
  return Reply::from(session_file::write(email, token));
}

Reply vlm_shared_read(CommandContext&) { return Reply::value(session_file::read()); }

// Always answers null; nothing that clear gives back is looked at.
Reply vlm_shared_clear(CommandContext&) {
  session_file::clear();
  return Reply::null();
}

}  // namespace

// All three are synchronous and take no order key.
std::vector<CommandEntry> session_commands() {
  return {
      command<Arg<"token", std::string>, Arg<"email", std::string>>("vlm_shared_write", Mode::Sync, vlm_shared_write),
      command<>("vlm_shared_read", Mode::Sync, vlm_shared_read),
      command<>("vlm_shared_clear", Mode::Sync, vlm_shared_clear),
  };
}

}  // namespace vlm
