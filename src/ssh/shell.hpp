// Interactive shells: one session channel each, with a pseudo terminal
// ("xterm-256color", no terminal modes) and the user's shell.
//
// Output: one "ssh:data" {id, data} per channel data or extended-data
// message (standard error too), in arrival order, then exactly one
// "ssh:closed" {id} when the channel reaches end of file or close, or the
// session ends: after every byte received before. The entry stays
// registered until `close_chan` (or `disconnect`) removes it; later writes
// fail with the library's error.
// A server that refuses the terminal or the shell does not fail the open.
//
// Flow control, per shell: when the emitter has no room for a shell's
// output (the page has not yet consumed enough of what it was sent), that
// shell's delivery is paused after the piece just sent; libssh then stops
// topping up the channel's window, so the server holds the rest. Other
// shells of the connection go on. The emitter's call that there is room
// again (from the thread that made it) resumes the shell on the loop. A shell
// being closed is not paused: its server's close must get through. When the
// session ends (the server's goodbye, a dropped connection, a keepalive that
// failed), what the shell held goes to the emitter at once, past its pacing
// (the loop holds at most about two of libssh's windows), then "ssh:closed".
// Shells still open when the loop stops (a disconnect) are released at the
// emitter, what they held dropped; one still opening then fails its open
// ("channel open: connection closed") and sends no event.
//
// Threads: the functions below are called from command tasks; they hand the
// work to the connection's loop and wait for it. Writes and resizes of one
// channel take effect in the order of their calls (callers serialise per
// channel: the dispatcher's order key). `write_chan` returns once libssh has
// taken every byte, which may wait for the server's window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "ssh/conn_loop.hpp"
#include "ssh/ssh_state.hpp"

namespace vlm {
class Emitter;
}

namespace vlm::ssh {

// Fails with "not connected", "channel open: {}", "request_pty: {}" or
// "request_shell: {}".
Result<std::string> open_shell(SshState& state, const std::string& conn_id, uint32_t cols, uint32_t rows);
// Fails with "channel not found" or the library's error text. Empty input
// sends nothing.
Status write_chan(SshState& state, const std::string& chan_id, std::string bytes);
// An unknown channel id: nothing sent, success. Else the library's error.
Status resize_chan(SshState& state, const std::string& chan_id, uint32_t cols, uint32_t rows);
// Removes the entry and closes the channel at the server (failures ignored).
void close_chan(SshState& state, const std::string& chan_id);

// The shells of one connection, on its loop thread.
class ShellTable {
 public:
  ShellTable(ConnLoop& loop, Emitter& events);
  ~ShellTable();
  ShellTable(const ShellTable&) = delete;
  ShellTable& operator=(const ShellTable&) = delete;

  // Opens the channel, asks for the terminal and the shell (waiting for each
  // reply: libssh allows one open request per channel), then calls `done`.
  void open(const std::string& chan_id, uint32_t cols, uint32_t rows, std::function<void(Status)> done);
  void write(const std::string& chan_id, std::string bytes, std::function<void(Status)> done);
  Status resize(const std::string& chan_id, uint32_t cols, uint32_t rows);
  void close(const std::string& chan_id);

 private:
  struct Shell {
    LoopChannel* channel = nullptr;
    bool reader_done = false;  // "ssh:closed" sent
    bool closing = false;      // removed from the registry; waiting for the server's close
    bool opening = true;       // its open has not answered yet
  };
  // The loop as other threads may reach it: until it stops.
  struct LoopLink {
    std::mutex mutex;
    ConnLoop* loop = nullptr;
  };

  void attach(const std::string& chan_id, ssh_channel channel);
  // Pauses the shell's delivery until the emitter has room again.
  void hold(const std::string& chan_id, Shell& shell);
  void resume(const std::string& chan_id);
  void reader_stopped(const std::string& chan_id);
  void forget(const std::string& chan_id);

  ConnLoop& loop_;
  Emitter& events_;
  std::map<std::string, Shell> shells_;
  std::shared_ptr<LoopLink> link_ = std::make_shared<LoopLink>();
};

}  // namespace vlm::ssh
