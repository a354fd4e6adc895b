// Pushed events, host -> interface ("ssh:data", "pty:closed", "app:log" ...).
//
// Each front end (the window, the headless driver, a test) implements Emitter.
// `emit` is called from any thread, must not block for long, and cannot fail
// as far as the caller knows: an event that cannot be delivered is dropped and
// the work goes on.
//
// Order, for the events of one emitting thread: plain events (`emit`) arrive
// in the order emitted among themselves, and so do one output channel's
// events (its output, then its closing event). Between those, a front end
// may reorder: the window hands plain events out ahead of output emitted
// before them, and takes turns between channels, so that a control event
// never waits behind a terminal's backlog (window/event_queue.hpp). The
// headless driver writes everything in the order emitted.
//
// Terminal output goes by channel (OutputChannel: its data event's name and
// its id), so that a front end whose consumer can fall behind (the page) can
// pace each channel on its own: `emit_output` for each piece of output,
// `emit_closing` for the channel's last event. Producers ask `has_room` after
// each piece; when it is false they stop reading their source (so it slows
// down instead of memory growing) until the channel has room again
// (`when_room`, `wait_for_room`). Nothing is dropped by the pacing, and
// control events are never held back. A front end without a consumer that
// lags (the headless driver, tests) keeps the defaults: every channel
// always has room, and channel events are plain events.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/json_read.hpp"

namespace vlm {

// One producer of terminal output: "ssh:data" or "pty:data", and its id.
struct OutputChannel {
  std::string_view data_event;
  std::string_view id;
};

class Emitter {
 public:
  virtual ~Emitter() = default;
  // `payload_json` is the event's payload as compact JSON text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Text that is not UTF-8 is written with U+FFFD in its place.
  void emit_json(std::string_view event, const Json& payload) {
    emit(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  // One piece of a channel's output: the channel's data event with
  // `payload_json`, which carries `bytes` bytes of output (decoded).
  virtual void emit_output(const OutputChannel& channel, size_t /*bytes*/, std::string payload_json) {
    emit(channel.data_event, std::move(payload_json));
  }
  // The channel's last event ("ssh:closed", "pty:closed"): after all of its
  // output. The channel's pacing state is let go.
  virtual void emit_closing(const OutputChannel& /*channel*/, std::string_view event, std::string payload_json) {
    emit(event, std::move(payload_json));
  }

  // The channel ends without a closing event (its connection was let go):
  // its pacing state goes once its output is out.
  virtual void release_output(const OutputChannel& /*channel*/) {}

  // False while the channel's consumer is too far behind: read no more of it.
  virtual bool has_room(const OutputChannel& /*channel*/) { return true; }
  // Calls `resume` once when the channel has room: at once on this thread if
  // it has room now, else later on the thread that made the room. Never
  // called once the channel's closing event was emitted.
  virtual void when_room(const OutputChannel& /*channel*/, std::function<void()> resume) { resume(); }
  // Waits up to `timeout` for room; true when there is room.
  virtual bool wait_for_room(const OutputChannel& /*channel*/, std::chrono::milliseconds /*timeout*/) { return true; }
};

}  // namespace vlm
