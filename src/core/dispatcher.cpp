#include "core/dispatcher.hpp"

#include <cassert>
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

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Dispatcher::LaneThreads::LaneThreads(size_t max_workers, size_t idle_floor)
    : pool(TaskPool::Limits{.max_workers = max_workers, .idle_floor = idle_floor}) {}

// Idle threads kept for the next requests: the lane of channel writes and
// SFTP requests, which come in streams, keeps the pool's floor; the others
// start a thread when they need one, which is nothing beside a connect, a
// vault write or a key.
Dispatcher::Dispatcher(AppState& state, Emitter& events, std::span<const CommandEntry> table, CommandThreads threads)
    : context_{state, events},
      network_(threads.network, TaskPool::Limits{}.idle_floor),
      connects_(threads.connects, 0),
      local_(threads.local, 0),
      releasing_(threads.releasing, 0) {
  [[maybe_unused]] std::unordered_map<std::string_view, Lane> scope_lanes;
  for (const CommandEntry& entry : table) {
    by_name_.emplace(entry.name, &entry);
    // A scope's queue lives on one lane: its commands must share it.
    assert(!entry.order || scope_lanes.try_emplace(entry.order->scope, entry.lane).first->second == entry.lane);
  }
}

// The ordered queues hand their work to their lane's pool: stop the pools
// before the queues go. The lanes that wait for servers stop first, local
// work after them, and the releasing lane last, since a command of any lane
// may wait for one of it (a blocked write for its channel's close).
Dispatcher::~Dispatcher() {
  for (LaneThreads* lane : {&connects_, &network_, &local_, &releasing_}) lane->pool.shutdown();
}

Dispatcher::LaneThreads& Dispatcher::lane_of(const CommandEntry& entry) {
  switch (entry.lane) {
    case Lane::Network:
      return network_;
    case Lane::Connects:
      return connects_;
    case Lane::Local:
      return local_;
    case Lane::Releasing:
      return releasing_;
  }
  return network_;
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
  LaneThreads& lane = lane_of(entry);
  if (queue && entry.joint) {
    JoinableTask joinable;
    joinable.kind = entry.joint;
    joinable.start = [&entry, context, answer]() mutable -> std::unique_ptr<JointWork> {
      try {
        return entry.joint->start(context);
      } catch (const std::bad_alloc&) {
        (*answer)(Reply::error("out of memory"));
        return nullptr;
      }
    };
    joinable.add = [&entry, context, args = std::move(args), answer](JointWork& work) mutable {
      try {
        entry.join(work, context, args, [answer](Reply reply) { (*answer)(std::move(reply)); });
      } catch (const std::bad_alloc&) {
        (*answer)(Reply::error("out of memory"));
      }
    };
    lane.ordered.submit(*queue, std::move(joinable), std::move(refused));
    return true;
  }
  auto task = [&entry, context, args = std::move(args), answer]() mutable {
    (*answer)(run_command(entry, context, args));
  };
  if (queue) {
    lane.ordered.submit(*queue, std::move(task), std::move(refused));
  } else {
    lane.pool.submit(std::move(task), std::move(refused));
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
