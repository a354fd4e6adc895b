// The window's Emitter: events from any thread, handed to the page in
// batches, one batch per main-loop turn.
//
// emit() appends under a lock and, when the queue gains its first event since
// the last take, calls the wake function (on the emitting thread) so that the
// main loop schedules one flush. take() hands out the oldest events in order.
// Events of one emitting thread keep their order; nothing is dropped here.
//
// Backlog: while the queued payloads add up to kRoomBytes or more, has_room()
// is false, and producers of bulk output wait (wait_for_room) or hold back.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "common/emitter.hpp"
#include "window/bridge_protocol.hpp"

namespace vlm::window {

class EventQueue final : public Emitter {
 public:
  static constexpr size_t kRoomBytes = 8 * 1024 * 1024;

  // Installs the wake function; wakes at once when events are already waiting.
  void set_wake(std::function<void()> wake);

  void emit(std::string_view event, std::string payload_json) override;

  // The oldest events whose payloads add up to at most `max_bytes` (always at
  // least one when any is queued). The next emit after the queue has been
  // emptied wakes again; while events remain, the caller takes again later.
  std::vector<PendingEvent> take(size_t max_bytes);

  bool has_room() override;
  bool wait_for_room(std::chrono::milliseconds timeout) override;

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  size_t queued_bytes_ = 0;
  std::deque<PendingEvent> queue_;
  std::function<void()> wake_;
  bool wake_pending_ = false;
};

}  // namespace vlm::window
