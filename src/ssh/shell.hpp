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
// Closing (`close_chan`): the entry leaves the registry and the channel's
// close goes out at once, ahead of the writes still queued, which are
// dropped and fail with "connection closed"; later writes for the id answer
// "channel not found" and resizes null. Output still arriving is delivered,
// and the server's close brings "ssh:closed" (OpenSSH sends it once the
// program has taken what the server still holds for it).
//
// Threads: the functions below are called from command tasks; they hand the
// work to the connection's loop and wait for it. Writes of one channel take
// effect in the order of their calls, and so do its resizes (callers
// serialise each per channel: the dispatcher's order keys). A resize goes
// out at once, ahead of writes waiting for the server's window: a window
// change is not data. `write_chan` returns once libssh has taken every byte,
// which may wait for the server's window, or once the channel is closed.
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
// Fails with "channel not found", the library's error text, or "connection
// closed" when the channel is closed before libssh took every byte. Empty
// input sends nothing.
Status write_chan(SshState& state, const std::string& chan_id, std::string bytes);
// An unknown channel id, or one being closed: nothing sent, success. Else
// the window change goes out at once; the library's error if it cannot.
Status resize_chan(SshState& state, const std::string& chan_id, uint32_t cols, uint32_t rows);
// Removes the entry and sends the channel's close at once (failures
// ignored); the writes still queued fail with "connection closed".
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
