// Pushed events, host -> interface ("ssh:data", "pty:closed", "app:log" ...).
//
// Each front end (the window, the headless driver, a test) implements Emitter.
// `emit` is called from any thread, must not block for long, and cannot fail
// as far as the caller knows: an event that cannot be delivered is dropped and
// the work goes on. Events of one emitting thread arrive in the order emitted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/json_read.hpp"

namespace vlm {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // `payload_json` is the event's payload as compact JSON text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Text that is not UTF-8 is written with U+FFFD in its place.
  void emit_json(std::string_view event, const Json& payload) {
    emit(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  // Flow control for bulk output (terminal data). An emitter whose consumer
  // can fall behind (the page) reports a full backlog here; producers then
  // hold back their reading, so the source slows down instead of memory
  // growing without bound. Control events are never held back: emit itself
  // never blocks on the backlog. An emitter without a backlog always has room.
  virtual bool has_room() { return true; }
  // Waits up to `timeout` for room; true when there is room.
  virtual bool wait_for_room(std::chrono::milliseconds /*timeout*/) { return true; }
};

}  // namespace vlm
