#include "core/dispatcher.hpp"

#include <memory>
#include <new>

namespace vlm {
namespace {

// A command that runs out of memory answers so, and the process goes on.
Reply run_command(const CommandEntry& entry, CommandContext& context, const Json& args) {
  try {
    return entry.run(context, args);
  } catch (const std::bad_alloc&) {
    return Reply::error("out of memory");
  }
}

TaskPool::Limits bounded(size_t max_workers) {
  TaskPool::Limits limits;
  limits.max_workers = max_workers;
  return limits;
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Dispatcher::Dispatcher(AppState& state, Emitter& events, std::span<const CommandEntry> table, CommandThreads threads)
    : context_{state, events}, pool_(bounded(threads.commands)), releasing_(bounded(threads.releasing)) {
  for (const CommandEntry& entry : table) by_name_.emplace(entry.name, &entry);
}

// The ordered queues hand their work to the pool: stop the pool before they
// go. A command of the pool may wait for one of the releasing lane, which
// therefore stops last.
Dispatcher::~Dispatcher() {
  pool_.shutdown();
  releasing_.shutdown();
}

bool Dispatcher::invoke(std::string_view name, Json args, Responder respond) {
  const auto found = by_name_.find(name);
  if (found == by_name_.end()) return false;
  const CommandEntry& entry = *found->second;
  CommandContext context{context_.state, context_.events, context_.state.session_generation.load()};

  if (entry.mode == Mode::Sync) {
    respond(run_command(entry, context, args));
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
  // The responder is shared by the task and its refusal: exactly one runs.
  auto answer = std::make_shared<Responder>(std::move(respond));
  auto refused = [answer](const Error& why) { (*answer)(Reply::error(err(why))); };
  if (queue && entry.joint) {
    JoinableTask joinable;
    joinable.kind = entry.joint;
    joinable.start = [&entry, context]() mutable { return entry.joint->start(context); };
    joinable.add = [&entry, context, args = std::move(args), answer](JointWork& work) mutable {
      try {
        entry.join(work, context, args, [answer](Reply reply) { (*answer)(std::move(reply)); });
      } catch (const std::bad_alloc&) {
        (*answer)(Reply::error("out of memory"));
      }
    };
    ordered_.submit(*queue, std::move(joinable), std::move(refused));
    return true;
  }
  auto task = [&entry, context, args = std::move(args), answer]() mutable {
    (*answer)(run_command(entry, context, args));
  };
  if (queue) {
    ordered_.submit(*queue, std::move(task), std::move(refused));
  } else {
    (entry.lane == Lane::Releasing ? releasing_ : pool_).submit(std::move(task), std::move(refused));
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
