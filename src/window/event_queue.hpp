// The window's Emitter: events from any thread, handed to the page in
// batches, one batch per main-loop turn, with each terminal channel paced by
// the page's acknowledgements.
//
// emit() appends under a lock and, when the queue gains its first event since
// the last take, calls the wake function (on the emitting thread) so that the
// main loop schedules one flush. Nothing is dropped here.
//
// Order: take() hands out control events (everything but terminal output)
// first, oldest first; then terminal output, one event per channel in turn
// (round robin), so a keystroke's echo on one channel goes out with the next
// batch however much another channel has queued. A channel's events keep
// their order, and its closing event comes after all of its output. Control
// events keep their order among themselves, and may overtake output queued
// before them.
//
// Pacing, per channel: the page acknowledges the output its terminal has
// parsed (`acknowledge`, the window operation "output.consumed"). A channel
// whose unacknowledged output reaches kHighWatermark has no room (its
// producer stops reading its source) until acknowledgements bring it down to
// kLowWatermark. So a page that stops acknowledging holds each channel at
// about kHighWatermark plus one piece of output, here and on its way, and
// loses nothing. A channel's state goes once its closing event was taken
// (or, released without one, once its output was).
// A new document of the page acknowledges nothing its predecessor was sent:
// `acknowledge_all` lets that go.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/emitter.hpp"
#include "window/bridge_protocol.hpp"

namespace vlm::window {

class EventQueue final : public Emitter {
 public:
  // Output in flight per channel: enough to keep the page's terminal busy
  // between two of its acknowledgements (about a frame apart) at its full
  // parsing rate, and little enough that an interrupted command stops within
  // a frame or two of the key.
  static constexpr size_t kHighWatermark = 512 * 1024;
  static constexpr size_t kLowWatermark = 256 * 1024;

  // Installs the wake function; wakes at once when events are already waiting.
  void set_wake(std::function<void()> wake);

  void emit(std::string_view event, std::string payload_json) override;
  void emit_output(const OutputChannel& channel, size_t bytes, std::string payload_json) override;
  void emit_closing(const OutputChannel& channel, std::string_view event, std::string payload_json) override;
  void release_output(const OutputChannel& channel) override;

  // The next events (see Order) whose payloads add up to at most `max_bytes`
  // (always at least one when any is queued). The next emit after the queue
  // has been emptied wakes again; while events remain, the caller takes
  // again later.
  std::vector<PendingEvent> take(size_t max_bytes);

  // The page has consumed `bytes` more of the channel's output. Unknown or
  // closed channels are ignored; more than is outstanding counts as all.
  void acknowledge(const OutputChannel& channel, size_t bytes);
  // Everything emitted so far counts as consumed.
  void acknowledge_all();
  // Output of the channel emitted and not acknowledged.
  size_t unacknowledged(const OutputChannel& channel);

  bool has_room(const OutputChannel& channel) override;
  void when_room(const OutputChannel& channel, std::function<void()> resume) override;
  bool wait_for_room(const OutputChannel& channel, std::chrono::milliseconds timeout) override;

 private:
  struct Channel {
    std::string key;
    std::deque<PendingEvent> queued;
    size_t unacknowledged = 0;
    bool held = false;     // reached the high watermark, not yet back at the low one
    bool closing = false;  // its closing event was emitted, or it was released
    bool in_turn = false;  // in turns_
    std::vector<std::function<void()>> waiting;  // when_room callers
  };
  using Resumes = std::vector<std::function<void()>>;

  static std::string key_of(const OutputChannel& channel);
  Channel* find_locked(const OutputChannel& channel);
  // The wake function to call (outside the lock) when the queue gains its
  // first event since the last take, else null.
  std::function<void()> wake_locked();
  // Queues a channel's event behind its others, and the channel for a turn.
  void push_output_locked(Channel& channel, PendingEvent event);
  // Lets a held channel go once it is down at the low watermark.
  void release_if_low_locked(Channel& channel, Resumes& resumes);

  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<PendingEvent> control_;
  std::unordered_map<std::string, Channel> channels_;
  std::deque<Channel*> turns_;  // channels with queued events, next first
  std::function<void()> wake_;
  bool wake_pending_ = false;
};

}  // namespace vlm::window
