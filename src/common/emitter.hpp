// Pushed events, host -> interface ("ssh:data", "pty:closed", "app:log" ...).
//
// Each front end (the window, the headless driver, a test) implements Emitter.
// `emit` is called from any thread, must not block for long, and cannot fail
// as far as the caller knows: an event that cannot be delivered is dropped and
// the work goes on. Events of one emitting thread arrive in the order emitted.
#pragma once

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
};

}  // namespace vlm
