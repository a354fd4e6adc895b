#include "core/dispatcher.hpp"

namespace vlm {

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Dispatcher::Dispatcher(AppState& state, Emitter& events, std::span<const CommandEntry> table)
    : context_{state, events} {
  for (const CommandEntry& entry : table) by_name_.emplace(entry.name, &entry);
}

// The ordered queues hand their work to the pool: stop the pool before they go.
Dispatcher::~Dispatcher() { pool_.shutdown(); }

bool Dispatcher::invoke(std::string_view name, Json args, Responder respond) {
  const auto found = by_name_.find(name);
  if (found == by_name_.end()) return false;
  const CommandEntry& entry = *found->second;

  if (entry.mode == Mode::Sync) {
    respond(entry.run(context_, args));
    return true;
  }

  // The ordering key is read before the arguments move into the task. A
  // request without a usable key fails in decoding and needs no queue.
  std::optional<std::string> queue;
  if (entry.order && entry.order->arg.empty()) {
    queue = std::string(entry.order->scope);
  } else if (entry.order && args.is_object()) {
    const auto key = args.find(entry.order->arg);
    if (key != args.end() && key->is_string()) {
      queue = std::string(entry.order->scope) + '\n' + key->get<std::string>();
    }
  }
  auto task = [this, &entry, args = std::move(args), respond = std::move(respond)] {
    respond(entry.run(context_, args));
  };
  if (queue) {
    ordered_.submit(*queue, std::move(task));
  } else {
    pool_.submit(std::move(task));
  }
  return true;
}

void Dispatcher::dispatch(std::string_view name, Json args, Responder respond) {
  if (!by_name_.contains(name)) {
    respond(Reply::error(command_not_found(name)));
    return;
  }
  invoke(name, std::move(args), std::move(respond));
}

}  // namespace vlm
