// Commands of the self-updater (update/updater.hpp).
#include <system_error>
#include <thread>

#include "core/command_builder.hpp"
#include "core/command_groups.hpp"
#include "ssh/events.hpp"
#include "update/manifest.hpp"

namespace vlm {
namespace {

Reply update_check(CommandContext& context) {
  const auto offer = context.state.updater.check();
  return offer ? Reply::json_text(update::manifest_json(*offer)) : Reply::null();
}

// The page takes its updating overlay away on "update:failed" {text}.
void report_failure(Emitter& events, const std::string& text) {
  ssh::app_log(events, "update failed: " + text, "error");
  events.emit_json("update:failed", Json{{"text", text}});
}

// Answers at once; the installation runs on a thread of its own. While one
// is under way a further call starts nothing.
Reply update_apply(CommandContext& context, update::Manifest man) {
  AppState& state = context.state;
  Emitter& events = context.events;
  if (!state.updater.begin_installation()) return Reply::null();
  try {
    std::thread([&state, &events, man = std::move(man)] {
      auto waiter = state.updater.install(man);
      if (!waiter) {
        // Free before telling: the page offers a new try on the event.
        state.updater.installation_failed();
        report_failure(events, err(waiter.error()));
        return;
      }
      std::move(*waiter).release();
      state.end_program();
    }).detach();
  } catch (const std::system_error& error) {
    state.updater.installation_failed();
    return Reply::error(std::string("cannot start the installation: ") + error.what());
  }
  return Reply::null();
}

}  // namespace

std::vector<CommandEntry> update_commands() {
  return {
      command<>("update_check", Mode::Async, update_check),
      command<Arg<"man", update::Manifest>>("update_apply", Mode::Sync, update_apply),
  };
}

}  // namespace vlm
