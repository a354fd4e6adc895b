// Commands of port forwards (forward/forwards.hpp).
#include "core/command_builder.hpp"
#include "core/command_groups.hpp"
#include "forward/forwards.hpp"
#include "vault/records_json.hpp"

namespace vlm {
namespace {

// Keys in the record's order (nlohmann::json would sort them).
Reply ordered(const nlohmann::ordered_json& value) {
  // The -1 indent gives compact text, and replace swaps invalid UTF-8 for U+FFFD instead of
  // throwing.
  return Reply::json_text(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Reply forward_start(CommandContext& context, std::string conn_id, vault::ForwardRule rule) {
  auto started = forward::start(context.events, context.state.ssh, context.state.fwds, conn_id, rule);
  // A refused start answers its error text; a started one answers its record, keys in order.
  if (!started) return Reply::error(err(started.error()));
  return ordered(forward::to_json(*started));
}

Reply forward_stop(CommandContext& context, std::string id) {
  // Answered as a value, never as an error: stop's own result is the whole reply.
  return Reply::value(forward::stop(context.state.fwds, id));
}

Reply forward_active(CommandContext& context) {
  // Starting from an empty array, no running forwards answers [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Each active forward goes through the same to_json that forward_start's answer uses.
  for (const auto& active : forward::list(context.state.fwds)) list.push_back(forward::to_json(active));
  return ordered(list);
}

}  // namespace

std::vector<CommandEntry> forward_commands() {
  return {
      command<Arg<"connId", std::string>, Arg<"rule", vault::ForwardRule>>("forward_start", Mode::Async, forward_start),
      command<Arg<"id", std::string>>("forward_stop", Mode::Sync, forward_stop),
      command<>("forward_active", Mode::Sync, forward_active),
  };
}

}  // namespace vlm
