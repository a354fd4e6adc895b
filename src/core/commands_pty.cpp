// Commands of the local terminals (pty/ptys.hpp). Writes and resizes of one
// terminal share one ordered queue, so they take effect in arrival order.
#include "common/base64.hpp"
#include "core/command_builder.hpp"
#include "core/command_groups.hpp"

namespace vlm {
namespace {

constexpr OrderKey kPerTerminal{"pty", "id"};

Reply pty_open(CommandContext& context, std::optional<std::string> shell, uint16_t cols, uint16_t rows) {
  auto id = context.state.ptys.open(context.events, shell, cols, rows);
  if (!id) return Reply::error(err(id.error()));
  return Reply::value(*id);
}

// The Base64 is decoded before the id is looked up: bad text fails for any id.
Reply pty_write(CommandContext& context, std::string id, std::string data) {
  auto bytes = base64_decode(data);
  if (!bytes) return Reply::error(err(bytes.error()));
  return Reply::from(context.state.ptys.write(id, *bytes));
}

Reply pty_resize(CommandContext& context, std::string id, uint16_t cols, uint16_t rows) {
  return Reply::from(context.state.ptys.resize(id, cols, rows));
}

Reply pty_close(CommandContext& context, std::string id) {
  context.state.ptys.close(id);
  return Reply::null();
}

}  // namespace

std::vector<CommandEntry> pty_commands() {
  using Cols = Arg<"cols", uint16_t>;
  using Rows = Arg<"rows", uint16_t>;
  using Id = Arg<"id", std::string>;
  return {
      command<Arg<"shell", std::optional<std::string>>, Cols, Rows>("pty_open", Mode::Sync, pty_open),
      on_lane(Lane::Local, command<Id, Arg<"data", std::string>>("pty_write", Mode::Async, pty_write, kPerTerminal)),
      on_lane(Lane::Local, command<Id, Cols, Rows>("pty_resize", Mode::Async, pty_resize, kPerTerminal)),
      // It ends the terminal's blocked writes.
      on_lane(Lane::Releasing, command<Id>("pty_close", Mode::Async, pty_close)),
  };
}

}  // namespace vlm
