// The command dispatcher: the interface's named commands, decoded and run.
//
// A request is a command name, one JSON object of arguments and a responder
// that must be called exactly once. Names match byte for byte; a name not in
// the table is not recognised ("Command {} not found"). A synchronous command
// decodes and runs on the calling thread (the front end's main thread) before
// `invoke` returns; an asynchronous one is handed to the task pool, which
// decodes, runs and answers from a worker thread.
//
// A command whose work runs out of memory (std::bad_alloc) answers the error
// "out of memory"; the process goes on.
//
// Threads: the asynchronous commands run on lanes, each with threads of its
// own (bounded by CommandThreads; beyond a bound, a lane's requests wait
// their turn in arrival order), so what waits on one lane never holds back
// another:
//   - Network: the commands that wait for servers (shells and their writes,
//     SFTP, starting a forward, the update check); a frozen server holds
//     them for as long as their time limits allow;
//   - Connects: `ssh_connect`, which waits for the server (up to the connect
//     limit) and then for the login; its bound is far beyond what anyone
//     clicks, so a connect to a healthy server starts at once however many
//     others wait for silent ones;
//   - Local: the vault and known hosts, keys, the import, the local
//     terminals' writes and resizes: no network wait holds them back;
//   - Releasing: the commands that end what others wait for (the end of a
//     pending connect, of a channel's or a terminal's blocked writes), so a
//     lane full of such waiters never holds back the command that would
//     release them.
// The commands that answer a waiting connect's server-key question are
// synchronous. A request that finds no thread because the system gives no
// further one is answered with "cannot start a thread: {the system's text}"
// and does not run.
//
// Ordering: an asynchronous command with an order key (the writes of one
// channel, the resizes of one channel, the writes and resizes of one
// terminal) is queued behind every earlier request with the same key, in
// the order `invoke` saw them. An order key without an argument
// makes one queue of its scope: the vault's commands run there one at a time,
// in arrival order and off the front end's main thread, since finding the
// vault's key may wait for the desktop keyring's prompt; the known-host
// commands likewise on a queue of their own. A queue runs on the lane of its
// commands: the commands of one scope share their lane. Requests that wait
// there one behind another may be done together (Joint below): the vault's
// saves and deletions queued together load the file once and write it once,
// each answered after that write, and so do the known hosts' adds and
// forgets.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/emitter.hpp"
#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/task_pool.hpp"
#include "core/app_state.hpp"

namespace vlm {

// One answer: a JSON value (compact text), or an error text.
struct Reply {
  bool ok = true;
  std::string text = "null";

  static Reply null() { return {}; }
  static Reply json_text(std::string compact_json) { return {true, std::move(compact_json)}; }
  static Reply value(const Json& value) {
    return json_text(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  static Reply error(std::string text) { return {false, std::move(text)}; }
  // null on success, err(...) of the failure otherwise.
  static Reply from(const Status& status) { return status ? null() : error(err(status.error())); }
};

// Called exactly once per request, from any thread.
using Responder = std::function<void(Reply)>;

// What a command body receives besides its decoded arguments.
struct CommandContext {
  AppState& state;
  Emitter& events;
  // The state's session generation when the request arrived: a command
  // that opens a session compares it after opening (end_sessions.hpp).
  uint64_t session_generation = 0;

  bool sessions_ended_since_request() const { return state.session_generation.load() != session_generation; }
};

enum class Mode { Sync, Async };

// Requests whose `arg` text is equal share one queue within `scope`; with no
// `arg`, every request of the scope shares one.
struct OrderKey {
  std::string_view scope;
  std::string_view arg;
};

// The queue of the commands that load and save the vault file.
inline constexpr OrderKey kVaultQueue{"vault", {}};
// The queue of the known-host commands (known_hosts.json).
inline constexpr OrderKey kKnownHostsQueue{"known-hosts", {}};

// Commands whose requests can be done together: requests of entries that
// share one Joint and wait one behind another in their ordered queue join
// (task_pool.hpp's SerialQueues): `start` makes their shared work, each
// entry's `join` adds one request to it, and the work answers them all when
// it finishes (the vault's saves: one write of the file for all of them).
struct Joint {
  std::function<std::unique_ptr<JointWork>(CommandContext&)> start;
};

// Where an asynchronous command runs (see Threads above).
enum class Lane {
  Network,    // the commands that wait for servers
  Connects,   // ssh_connect
  Local,      // the vault and known hosts, keys, the import, local terminals
  Releasing,  // the commands that end what others wait for
};

struct CommandEntry {
  std::string_view name;
  Mode mode = Mode::Sync;
  std::optional<OrderKey> order;
  // Decodes the arguments in the table's order, then runs the body.
  std::function<Reply(CommandContext&, const Json& args)> run;
  // Decodes the arguments only, running no body: the error text `run` would
  // answer for them, or nothing when they all read.
  std::function<std::optional<std::string>(const Json& args)> check_args;
  Lane lane = Lane::Network;
  // A command that joins: its Joint, and what adds a request to the shared
  // work (answering it there, or at once when its arguments do not decode).
  const Joint* joint = nullptr;
  std::function<void(JointWork&, CommandContext&, const Json& args, Responder respond)> join = nullptr;
};

// The bounds of the lanes' threads. Generous: a connect may wait 150 s for
// the user and a transfer minutes, and a small pool would starve the rest; a
// bound stops only a flood (thousands of requests whose answers nobody
// reads, say).
struct CommandThreads {
  size_t network = 256;
  size_t connects = 1024;
  size_t local = 256;
  size_t releasing = 32;
};

// Every command the host answers.
std::span<const CommandEntry> command_table();

// The framework's answer to a name the table does not hold.
std::string command_not_found(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(AppState& state, Emitter& events, std::span<const CommandEntry> table = command_table(),
             CommandThreads threads = {});
  // Waits until every asynchronous command has answered.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Returns false, answering nothing, when the name is not recognised.
  bool invoke(std::string_view name, Json args, Responder respond);

  // As invoke, but answers an unrecognised name with command_not_found.
  void dispatch(std::string_view name, Json args, Responder respond);

 private:
  // A lane's threads and the ordered queues of its commands.
  struct LaneThreads {
    LaneThreads(size_t max_workers, size_t idle_floor);
    TaskPool pool;
    SerialQueues ordered{pool};
  };
  LaneThreads& lane_of(const CommandEntry& entry);

  CommandContext context_;
  std::unordered_map<std::string_view, const CommandEntry*> by_name_;
  LaneThreads network_;
  LaneThreads connects_;
  LaneThreads local_;
  LaneThreads releasing_;
};

}  // namespace vlm
