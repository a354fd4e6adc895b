// Local terminals: the registry of open terminals and what the commands do
// with them.
//
// A terminal is a program (by default the user's shell) on a pseudo terminal
// of its own, with one reader thread sending its output as events (reader.hpp).
// Its entry lives from `open` until `close`: after the output has ended
// ("pty:closed") writes and resizes still find it.
//
// Threads and locks: every call may come from any thread. The map's mutex is
// held only for one insertion, lookup or removal; a handle is copied out
// before its own mutex is taken, and no call holds two handle mutexes. The
// writer's mutex keeps one write whole; the callers order the writes and
// resizes of one terminal (the dispatcher queues them by id). A write waits
// while the program does not read its input, until the program reads or the
// terminal is closed: `close` never waits for a write.
//
// Errors: `open` fails under one of the labels "openpty", "spawn shell",
// "clone reader", "take writer" or "start reader" and leaves nothing behind
// (no entry, no thread, no event, no process). The others fail with the
// system's text, and the terminal stays usable.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/emitter.hpp"
#include "common/error.hpp"
#include "platform/pseudo_terminal.hpp"
#include "pty/reader.hpp"

namespace vlm::pty {

// One object behind its own mutex, shared by the commands that use it.
template <class T>
struct Guarded {
  explicit Guarded(T object) : value(std::move(object)) {}
  std::mutex mutex;
  T value;
};

// One open local terminal.
struct PtyChan {
  std::shared_ptr<Guarded<platform::PtyMaster>> master;  // resizes; the terminal closes when the last holder goes
  std::shared_ptr<Guarded<platform::PtyWriter>> writer;  // the input
  std::shared_ptr<Guarded<platform::TerminalProcess>> child;
};

class Ptys {
 public:
  Ptys() = default;
  // Closes every terminal still open and waits for their reader threads, so
  // the emitters given to `open` must still be there.
  ~Ptys();
  Ptys(const Ptys&) = delete;
  Ptys& operator=(const Ptys&) = delete;

  // Starts the program (launch.hpp) on a new terminal of `rows` x `cols`,
  // starts its reader, which sends to `events` (it must outlive the
  // terminal), registers it and answers its new id (a UUID v4). Output
  // events may arrive before this returns. Returns once the program has
  // started, without waiting for output.
  Result<std::string> open(Emitter& events, const std::optional<std::string>& shell, uint16_t cols, uint16_t rows);

  // Writes all `bytes` to the terminal's input. An unknown id does nothing.
  Status write(const std::string& id, std::string_view bytes);

  // An unknown id does nothing.
  Status resize(const std::string& id, uint16_t cols, uint16_t rows);

  // Removes the terminal, ends and reaps its program, then lets go of the
  // terminal, whose reader then sends "pty:closed". An unknown id does
  // nothing; the program is ended once.
  void close(const std::string& id);

  // Closes every open terminal as `close` does, all at once (a program that
  // ignores the hang-up costs one grace period in all, not one each; when
  // the system gives no thread for one, it is closed here, in turn), and
  // returns when every program has ended. Answers their process ids.
  std::vector<pid_t> close_all();

 private:
  std::optional<PtyChan> find(const std::string& id);
  static void end(PtyChan chan);

  std::mutex mutex_;
  std::unordered_map<std::string, PtyChan> chans_;
  ReaderThreads readers_;
};

}  // namespace vlm::pty
