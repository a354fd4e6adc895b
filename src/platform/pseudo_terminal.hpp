// A POSIX pseudo terminal with one program started on it: the layer under
// the local terminals.
//
//   open_pseudo_terminal(size)      a master side and a child side of that size
//   start_on_terminal(pair, cmd)    the program on the child side, in a session
//                                   of its own with the terminal as its
//                                   controlling tty
//   master.clone_reader()           the output reader (its own descriptor)
//   master.take_writer()            the input writer (its own descriptor)
//   master.resize(size)             new size; the kernel tells the program (SIGWINCH)
//   process.terminate()             hang-up, kill if still alive, reap
//
// Closing: letting go of the PtyMaster closes the terminal for this process.
// A read pending in a reader (or any later one) then reports the end of the
// output, and a write pending in a writer (or any later one) fails, even
// while some other process (a background job) still holds the child side.
// The end of the output is also reported once every process holding the
// child side has closed it (the shell has exited).
//
// Threads: a reader, a writer, the master and the process may each be used
// from a different thread; each one by one thread at a time. Every call
// retries when interrupted by a signal (EINTR). No call waits for any process
// but the started one, and nothing here changes how the process handles
// SIGCHLD.
//
// Errors carry the system's text ("No such file or directory (os error 2)").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "platform/event_latch.hpp"
#include "platform/unique_fd.hpp"

namespace vlm::platform {

struct TerminalSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
};

// The terminal's output, read on its own descriptor of the master.
class PtyReader {
 public:
  // Waits for output and reads up to buffer.size() bytes of it: the count
  // read (at least 1), or 0 at the end of the output. It takes all that is
  // there up to that size (the kernel hands a flood over in pieces of a few
  // hundred bytes), but never waits for more once it has some.
  Result<size_t> read(std::span<char> buffer);

  // Whether the terminal was closed here (the master was let go).
  bool closed() const;

 private:
  friend class PtyMaster;
  PtyReader(UniqueFd fd, std::shared_ptr<const EventLatch> closed);

  UniqueFd fd_;
  std::shared_ptr<const EventLatch> closed_;
};

// The terminal's input, written on its own descriptor of the master.
class PtyWriter {
 public:
  // Writes all of `bytes`, waiting while the terminal's input queue is full
  // (the program is not reading). Fails when the terminal is closed meanwhile
  // ("the terminal was closed") or when the system refuses the write.
  // Nothing is buffered here, so there is nothing to flush afterwards.
  Status write_all(std::string_view bytes);

 private:
  friend class PtyMaster;
  PtyWriter(UniqueFd fd, std::shared_ptr<const EventLatch> closed);

  UniqueFd fd_;
  std::shared_ptr<const EventLatch> closed_;
};

struct PtyPair;
Result<PtyPair> open_pseudo_terminal(TerminalSize size);

class PtyMaster {
 public:
  PtyMaster(PtyMaster&&) noexcept = default;
  PtyMaster& operator=(PtyMaster&&) = delete;
  // Closes the terminal (see Closing above).
  ~PtyMaster();

  // Fails with "cannot resize the terminal to {cols} columns and {rows}
  // rows: {system's text}".
  Status resize(TerminalSize size);

  Result<PtyReader> clone_reader() const;
  Result<PtyWriter> take_writer() const;

 private:
  friend Result<PtyPair> open_pseudo_terminal(TerminalSize size);
  PtyMaster(UniqueFd fd, std::shared_ptr<EventLatch> closed);

  UniqueFd fd_;
  // Raised once when the master is let go; stays raised.
  std::shared_ptr<EventLatch> closed_;
};

struct PtyPair {
  PtyMaster master;
  UniqueFd child_side;          // open here only until the program has started
  std::string child_side_path;  // "/dev/pts/N"
};

// A new pseudo terminal of `size` (pixel sizes 0). Its master does not block:
// reads and writes wait through the calls above.
Result<PtyPair> open_pseudo_terminal(TerminalSize size);

// The started program, ended and reaped when its owner goes.
class TerminalProcess {
 public:
  explicit TerminalProcess(pid_t pid) : pid_(pid) {}
  TerminalProcess(TerminalProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  TerminalProcess& operator=(TerminalProcess&&) = delete;
  ~TerminalProcess() { terminate(); }

  pid_t pid() const { return pid_; }

  // Ends the program as a closing terminal does: SIGHUP (a shell then hangs
  // up its own jobs and saves its history), SIGKILL when it is still there
  // after `kHangUpGrace`; then reaps exactly this process. Idempotent; a
  // program that has already exited is only reaped.
  void terminate();

  static constexpr auto kHangUpGrace = std::chrono::seconds(1);

 private:
  pid_t pid_ = -1;
};

struct TerminalCommand {
  std::string program;  // a path, or a name sought along PATH; started without arguments
  // Used when it names an existing directory; else the program starts in
  // this process's current directory.
  std::optional<std::filesystem::path> start_dir;
};

// Starts `command` on the pair's child side (stdin, stdout and stderr) in a
// new session whose controlling terminal it is. The program gets this
// process's environment with TERM=xterm-256color, every signal at its default
// action and none blocked, and no descriptor but those three. A program that
// cannot be started fails here, with "cannot start {program} in {dir}:
// {system's text}".
Result<TerminalProcess> start_on_terminal(const PtyPair& pair, const TerminalCommand& command);

}  // namespace vlm::platform
