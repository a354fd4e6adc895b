// ConnLoop: the one thread that owns one SSH connection.
//
// Every libssh object of a connection (its ssh_session, its channels) is
// touched only on this thread. The loop multiplexes, with libssh's ssh_event
// and an eventfd for wake-ups:
//   - the session's socket (libssh reads packets and calls channel callbacks),
//   - jobs posted from other threads (`post`, `call`),
//   - timers (`add_timer`),
//   - extra file descriptors (`watch_fd`: forward listeners, relayed sockets),
//   - steps retried after every turn (`retry_until_done`: non-blocking libssh
//     calls that answer SSH_AGAIN, such as opening a channel),
//   - channels with data / eof / close callbacks and queued writes that honour
//     the peer's window (`attach_channel`, LoopChannel::write), and, where a
//     component asks for it, a receive window of a chosen size
//     (LoopChannel::set_receive_window).
// Nothing here blocks: the session is non-blocking, and a job that waits for
// another thread would stall every channel of the connection.
//
// Threads:
//   - `post`, `call`, `stop`, `stopped` and `on_loop_thread` may be called
//     from any thread. Everything else is for the loop thread only: inside a
//     job, a timer, a watch, a retried step or a channel callback.
//   - Jobs run in the order they were posted. Timers due at the same time run
//     in the order they were added.
//   - Channel callbacks run inside libssh's packet processing: they must not
//     free or release their own channel directly (release_channel defers it)
//     and should not make blocking libssh calls (none are, on this session).
//     libssh also processes packets while it writes or reads a channel, so
//     callbacks can run inside LoopChannel calls; writes made there are
//     queued and go out at the end of the turn.
//
// The end of the session: when the server disconnects, the network fails or a
// component gives up (`end_session`), the loop keeps running. The session-end
// listeners are told why, queued writes fail, and later libssh calls fail
// with the library's own error texts (`last_error`: the end's own text when
// we ended it). Every attached channel that was still open gets what it
// holds (received before the end, held behind a pause or until the end of
// the turn) at the end of the turn, or once its pause ends; then its end of
// data if the server sent one, and its on_close.
// Timers, watches and jobs go on until `stop`, which drops what is still
// held.
//
// `stop` (from any thread but the loop's): runs the stop hooks on the loop
// thread (components let go of what they hold), fails queued writes with
// kStoppedText ("connection closed"), lets go of every channel and runs the
// retried steps a last time, so that a channel still opening fails with that
// text and its waiter is answered; then says goodbye to a live server
// (SSH_MSG_DISCONNECT, code 11, with the disconnect message set by the owner),
// frees every channel and the session, closes the socket as the ownership
// rule demands, and joins the thread. Jobs posted after that are dropped (a
// future of `call` then reports std::future_error / broken_promise): a
// caller that waits for a job's promise hands the promise to the job rather
// than keeping a copy, so a dropped job breaks it.
//
// Lifetime: the owner holds the ConnLoop. Never keep a shared handle of the
// loop (or of what owns it) inside a job or callback: the last release must
// not happen on the loop thread.
//
// A component on the loop, in outline (a command thread opening a channel):
//
//   auto answer = std::make_shared<std::promise<Status>>();
//   auto future = answer->get_future();
//   conn->loop->post([loop = conn->loop.get(), answer = std::move(answer)] {
//     ssh_channel raw = ssh_channel_new(loop->session());
//     // Attached before it opens: the loop tells it when the session goes.
//     LoopChannel* channel = loop->attach_channel(raw, {.on_data = ..., .on_close = ...});
//     loop->retry_until_done([=] {
//       const int rc = channel->raw() == nullptr
//                          ? SSH_ERROR
//                          : ssh_channel_open_forward(channel->raw(), host, port, "127.0.0.1", 0);
//       if (rc == SSH_AGAIN) return false;
//       if (rc != SSH_OK) { answer->set_value(Error(loop->last_error()).context("channel open"));
//                           loop->release_channel(channel); return true; }
//       answer->set_value(Status());
//       return true;
//     });
//   });
//   Status opened = await_loop(std::move(future));
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace vlm::ssh {

class ConnLoop;

// What a channel's owner wants to hear. Every member is optional.
struct ChannelHandlers {
  // One call per SSH data message (extended data with is_stderr true), in
  // arrival order; a longer message, or bytes held back by
  // LoopChannel::pause_reading, come in pieces of at most kMaxDelivery. A
  // channel with a receive window of its own (set_receive_window) gets all
  // that came in a turn at its end, in pieces of at most kMaxWindowDelivery
  // instead. The bytes are consumed: the receive window is topped up by
  // libssh (or to the channel's own size). Each byte received is delivered
  // once, in order, whatever held it (a pause, the channel's own window,
  // the end of the session, a close from our side).
  std::function<void(std::string_view data, bool is_stderr)> on_data;
  // End of the server's data: after every byte of it was delivered.
  std::function<void()> on_eof;
  // The server closed the channel, or the session ended: after every byte
  // received and the end of data were delivered. At most once.
  std::function<void()> on_close;
  // Room to write again: after a turn in which the peer's window grew, or
  // in which the queued writes drained, while nothing is queued. `window`
  // is the peer's window now. (Back-pressure: stop feeding a channel whose
  // queued_bytes() is high, resume here.)
  std::function<void(uint32_t window)> on_writable;
};

// A channel attached to the loop. Owned by the loop; valid until
// `release_channel` (or `stop`). Loop thread only.
class LoopChannel {
 public:
  // The libssh channel; null once the session was dropped from our side
  // (libssh frees the channels then).
  ssh_channel raw() const { return channel_; }
  bool closed() const { return closed_; }

  // Queues bytes as channel data. They go out as the peer's window allows,
  // in queue order; `done` (optional) runs once all of them were handed to
  // libssh, or with the library's error when the channel or session fails.
  // The channel may end inside a write (libssh processes incoming packets
  // as it writes): the write under way and every queued one then fail, in
  // queue order, before on_close.
  void write(std::string bytes, std::function<void(Status)> done = nullptr);
  // Bytes queued and not yet handed to libssh (for back-pressure).
  size_t queued_bytes() const { return queued_bytes_; }
  // Sends end of data (SSH_MSG_CHANNEL_EOF) once every byte queued before
  // it has been handed to libssh. Later writes fail.
  void write_eof();
  // Closes the channel at the server now, ahead of what is queued: the
  // queued writes fail with kStoppedText ("connection closed"), later ones
  // fail too, and what was not yet handed to libssh is never sent. What the
  // server still sends is delivered as before, then its close (on_close).
  // From a job, a timer, a watch or a step, not from a channel callback.
  void close();

  // Back-pressure the other way: while paused, nothing is delivered. Data
  // the server sends stays in libssh's channel buffer unacknowledged, so the
  // server can send only what is left of the window already granted; end of
  // data and the server's close wait behind it. After `pause_reading(false)`
  // the held bytes are delivered first, in order, at the end of the turn,
  // then end of data and close. The end of the session waits behind a pause
  // too (see the header comment).
  // However often a channel pauses, what the server may have sent and is
  // not yet delivered stays at most about twice libssh's window of
  // 1,280,000 bytes: held bytes leave libssh's buffer whole (libssh grants
  // its window anew on every read that leaves less than half of it), and
  // while they are delivered, newer data waits in the buffer again. Bytes
  // left in libssh's buffer are also copied as they come (see held_): in
  // memory, a paused channel holds that part twice.
  void pause_reading(bool paused);
  bool reading_paused() const { return paused_; }
  static constexpr size_t kMaxDelivery = 32 * 1024;
  // A consumer that writes its pieces to a socket writes once per 64 KiB,
  // not once per message, and keeps at most this much when the socket is
  // full.
  static constexpr size_t kMaxWindowDelivery = 64 * 1024;

  // Keeps the channel's receive window near `bytes` (0, the default:
  // libssh's own window, which starts at 64,000 bytes and is topped up to
  // 1,280,000 as data is consumed). Size it to what must be in flight to
  // keep a distant peer sending (rate x round-trip time); every byte of it
  // may queue on the connection ahead of other channels' data.
  // With a window set, the channel's data (not its standard error) is held
  // like a pause's while libssh processes packets, and delivered at the end
  // of the turn (in pieces of up to kMaxWindowDelivery), outside libssh's
  // packet processing, before end of data and close; the window is raised
  // back to `bytes` whenever less than half of it is left. At least
  // 1,280,000 when not 0; at most 1 GiB.
  void set_receive_window(uint32_t bytes);

  LoopChannel(const LoopChannel&) = delete;
  LoopChannel& operator=(const LoopChannel&) = delete;

 private:
  friend class ConnLoop;
  LoopChannel(ConnLoop& loop, ssh_channel channel, ChannelHandlers handlers);
  // Whether writes may still go out: the channel is neither released nor
  // closed, from either side.
  bool sending() const { return !released_ && !closed_ && !closed_by_us_ && channel_ != nullptr; }
  void flush();
  void fail_writes(const std::string& text);
  // `may_hold`: the close waits behind held data (the server's close, the
  // end of the session); a channel attached after the end holds none.
  void mark_closed(bool may_hold);
  // Hands `len` bytes to on_data in pieces until paused; returns how many
  // were taken (the rest stays in libssh's buffer).
  size_t deliver(const char* data, size_t len, bool is_stderr);
  // Delivers what waits behind a pause that has ended.
  void deliver_held();
  // The same for a stream without a window of the channel's own: what was
  // taken out of libssh's buffer first, then the buffer, taken whole.
  void deliver_taken(int stream);
  // Reads `count` held bytes of the stream out of libssh's buffer, whose
  // copy is delivered instead: the read is what lets libssh grant window
  // again. Nothing to read once the session has ended; what libssh keeps
  // is counted in spent_.
  void drop_from_library(int stream, size_t count);
  bool taken_left(int stream) const { return taken_[stream].left() > 0; }
  bool data_held() const { return held_[0].left() > 0 || held_[1].left() > 0 || taken_left(0) || taken_left(1); }
  bool holding() const { return paused_ || data_held() || eof_held_; }
  static int data_callback(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self);
  static void eof_callback(ssh_session, ssh_channel, void* self);
  static void close_callback(ssh_session, ssh_channel, void* self);
  // Once per loop turn: delivers held data, flushes queued writes, then
  // tells on_writable.
  void after_turn();

  ConnLoop& loop_;
  ssh_channel channel_;
  ChannelHandlers handlers_;
  ssh_channel_callbacks_struct callbacks_{};
  struct PendingWrite {
    std::string bytes;
    size_t offset = 0;
    std::function<void(Status)> done;
  };
  std::deque<PendingWrite> writes_;
  // The write out of the queue while libssh writes it (flush); null once
  // fail_writes has answered it.
  PendingWrite* in_flight_ = nullptr;
  size_t queued_bytes_ = 0;
  uint32_t known_window_ = 0;  // the peer's window at the end of the last turn
  bool drained_ = false;       // the queue emptied during this turn
  bool eof_queued_ = false;    // write_eof: EOF goes out after the queue
  bool eof_sent_ = false;
  bool closed_ = false;
  bool closed_by_us_ = false;  // close(): our close went out
  bool close_told_ = false;  // on_close ran (or the channel was released)
  bool released_ = false;
  // Bytes on their way to on_data, in order.
  struct Backlog {
    std::string bytes;
    size_t offset = 0;  // delivered (or read out of libssh) so far
    size_t left() const { return bytes.size() - offset; }
    // Lets go of what was delivered once that is most of it, so a backlog
    // that never quite empties does not keep all that passed through it.
    void trim();
  };
  // Reading paused, and what waits in libssh's buffers behind the pause or
  // until the end of the turn (standard, extended data), end of data and
  // the server's close. The held bytes are copied as they come: once the
  // session has ended, or the channel was closed from our side, libssh's
  // reads fail although its buffers still hold them, and they are delivered
  // from the copy (each byte once: see spent_).
  bool paused_ = false;
  Backlog held_[2];
  // Taken out of libssh's buffer and not yet delivered, by stream.
  Backlog taken_[2];
  // Delivered from the copy and still at the head of libssh's buffer, by
  // stream: libssh refuses reads of a channel closed from our side, so its
  // next data callback lets go of them instead.
  size_t spent_[2] = {0, 0};
  bool eof_held_ = false;
  bool close_held_ = false;
  uint32_t receive_window_ = 0;  // 0: libssh's own window handling
  uint32_t window_left_ = 0;     // what we last granted, less what came since
};

// How a session ended.
struct SessionEnd {
  enum class Cause { Library, Local };
  Cause cause = Cause::Library;
  // Library: libssh's error text, e.g. "Received SSH_MSG_DISCONNECT:
  // 11:idle timeout" or "Socket error: ...". Local: the text given to
  // end_session.
  std::string text;
};

class ConnLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::function<void()>;
  using TimerId = uint64_t;
  using WatchId = uint64_t;

  // Takes over a connected, authenticated session and the socket that was
  // handed to it (SSH_OPTIONS_FD), switches the session to non-blocking and
  // starts the thread. When no thread can be had, the loop stops at once on
  // the calling thread, as `stop` would (goodbye, session freed, socket
  // closed), and `started` holds the error.
  ConnLoop(ssh_session session, int socket);
  // stop(). Must not run on the loop thread.
  ~ConnLoop();
  ConnLoop(const ConnLoop&) = delete;
  ConnLoop& operator=(const ConnLoop&) = delete;

  // ---- any thread ----

  // Runs `job` on the loop thread after every job posted before it. Returns
  // false (and drops the job) once the loop has stopped.
  bool post(Job job);

  // Runs `fn` on the loop thread; the future holds its result. A stopped
  // loop never runs it: get() then throws std::future_error.
  template <class F>
  auto call(F fn) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, fn = std::move(fn)]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    });
    return future;
  }

  // See the header comment. Idempotent; waits for the thread to end.
  void stop();
  bool stopped() const { return stopped_.load(); }
  // Whether the thread started ("cannot start a thread: ..." otherwise).
  Status started() const { return unstarted_ ? Status(*unstarted_) : Status(); }
  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_id_.load(); }

  // ---- loop thread only ----

  ssh_session session() const { return session_; }
  // False once the session has ended (see SessionEnd).
  bool session_alive() const { return !ended_; }
  const SessionEnd& session_end() const { return end_; }
  // libssh's error text of the session right now; the end's text once the
  // session was ended from our side (`end_session`), kStoppedText once
  // `stop` has let go of the channels.
  std::string last_error() const;
  static constexpr const char* kStoppedText = "connection closed";
  // SSH packets received so far (liveness checks compare it over time).
  uint64_t packets_received() const { return packet_counter_.in_packets; }
  // Sends a keepalive that the server answers: keepalive@openssh.com with
  // want-reply. libssh sends a global request only once its previous one
  // got a reply (success or failure); a server that answered otherwise
  // (SSH_MSG_UNIMPLEMENTED from one without global requests, as tinysshd)
  // or not at all leaves it pending for good. Then the open of an "x11"
  // channel goes out instead: only servers open those, so every server
  // refuses it (and must answer an open), and nothing is made or closed on
  // its side (a session channel closed unused is a protocol error to
  // tinysshd, which then drops the connection); one such probe at a time.
  // Answers show only as packets received.
  void send_keepalive();

  // Ends a live session from our side (a component decided it is dead):
  // drops the connection silently and tells the listeners, Cause::Local.
  void end_session(std::string text);
  // Called once when the session ends (not on stop).
  void on_session_end(std::function<void(const SessionEnd&)> listener);
  // Called once on the loop thread at the start of stop, newest first.
  void on_stop(std::function<void()> hook);

  // Runs `fn` once at `when` (or at the first turn after it).
  TimerId add_timer(Clock::time_point when, std::function<void()> fn);
  void cancel_timer(TimerId id);

  // Watches `fd` for `events` (POLLIN/POLLOUT); `fn(revents)` runs after the
  // poll, outside libssh. Level-triggered: pause a watch you cannot serve
  // (set_fd_events(id, 0)) or the loop spins. The fd stays the caller's.
  WatchId watch_fd(int fd, short events, std::function<void(short revents)> fn);
  void set_fd_events(WatchId id, short events);
  void unwatch_fd(WatchId id);

  // Calls `step` after this turn and after every later one until it
  // returns true (the way to drive non-blocking libssh calls that answer
  // SSH_AGAIN). Steps keep running after the session ended: they see the
  // library's errors then. `stop` runs every unfinished step once more,
  // with every channel's raw() null and last_error() kStoppedText: a step
  // whose channel is gone must finish then, answering whoever waits for
  // it (one that still answers false is dropped).
  void retry_until_done(std::function<bool()> step);

  // Attaches an opened channel: installs the callbacks. The loop owns the
  // LoopChannel; the ssh_channel is freed by release_channel or stop.
  LoopChannel* attach_channel(ssh_channel channel, ChannelHandlers handlers);
  // Stops all callbacks of the channel, fails its queued writes and frees it
  // (libssh then closes it at the server if it was open). Deferred to the end
  // of the turn, so it may be called from the channel's own callback.
  void release_channel(LoopChannel* channel);

 private:
  friend class LoopChannel;
  struct Watch {
    int fd;
    short events;
    short revents = 0;
    short applied = 0;  // the events registered with ssh_event
    bool removed = false;
    std::function<void(short)> fn;
  };

  void run();
  void turn(int timeout_ms);
  void run_jobs();
  void run_timers();
  void run_watches();
  void run_steps();
  void flush_writes();
  void collect_garbage();
  void apply_watch_changes();
  // Forgets the libssh channels before libssh frees them with the session.
  void detach_channels();
  void check_session();
  void finish_session(SessionEnd end);
  // The channel probe of send_keepalive.
  void probe_with_channel();
  void shutdown_on_loop();
  // 0 when work is waiting: jobs (a libssh call made outside the loop's
  // own poll may poll the wake-up eventfd too and swallow its signal), or a
  // turn asked for by `wake_soon_`.
  int next_timeout_ms();
  // Runs a libssh call that may process packets (and so run callbacks).
  template <class F>
  void in_packet_processing(F fn) {
    const bool outer = in_poll_;
    in_poll_ = true;
    fn();
    in_poll_ = outer;
  }
  static int on_fd_ready(socket_t fd, int revents, void* userdata);
  static int on_wakeup(socket_t fd, int revents, void* userdata);

  ssh_session session_;
  int socket_;
  // libssh's counters: bytes through the socket, and packets.
  ssh_counter_struct socket_counter_{};
  ssh_counter_struct packet_counter_{};
  ssh_event event_ = nullptr;
  int wake_fd_ = -1;
  std::thread thread_;
  std::optional<Error> unstarted_;
  std::atomic<std::thread::id> loop_thread_id_{};
  bool in_poll_ = false;
  // Run the next turn without waiting: held data to deliver, or writes
  // queued inside libssh's packet processing after this turn's flush.
  bool wake_soon_ = false;
  // Held data on its way out, and what libssh's reads of held bytes copy.
  std::vector<char> scratch_ = std::vector<char>(LoopChannel::kMaxWindowDelivery);

  std::mutex jobs_mutex_;
  std::deque<Job> jobs_;
  std::deque<Job> job_batch_;        // the jobs being run (kept: no allocation per turn)
  std::vector<WatchId> ready_watches_;  // likewise
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> stopped_{false};
  std::mutex stop_mutex_;

  bool ended_ = false;
  SessionEnd end_;
  bool stopping_ = false;  // stop has let go of the channels
  bool probing_ = false;  // a keepalive channel probe is on its way
  std::vector<std::function<void(const SessionEnd&)>> end_listeners_;
  std::vector<std::function<void()>> stop_hooks_;

  uint64_t next_id_ = 1;
  std::multimap<Clock::time_point, TimerId> timer_order_;
  std::unordered_map<TimerId, std::pair<Clock::time_point, std::function<void()>>> timers_;
  std::map<WatchId, std::unique_ptr<Watch>> watches_;
  std::vector<std::function<bool()>> steps_;
  std::vector<std::unique_ptr<LoopChannel>> channels_;
  bool garbage_ = false;
};

// Waits for a loop's answer. A loop that stopped before answering (its job
// dropped, its promise broken) gives Error(`stopped_text`).
template <class T>
Result<T> await_loop(std::future<Result<T>> answer, const std::string& stopped_text = "not connected") {
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Error(stopped_text);
  }
}

}  // namespace vlm::ssh
