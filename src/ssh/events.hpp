// The events of remote sessions, with their payloads' key order:
//   "app:log"        {text, level}      level "info" or "error"
//   "ssh:connclosed" {connId, reason}
//   "ssh:data"       {id, data}         data: the bytes in Base64
//   "ssh:closed"     {id}
// ("ssh:hostkey" is trust.hpp's.) Emitting never fails for the caller.
#pragma once

#include <string>
#include <string_view>

#include "ssh/conn_loop.hpp"

namespace vlm {
class Emitter;
}

namespace vlm::ssh {

void app_log(Emitter& events, const std::string& text, const std::string& level);

// The reason of "ssh:connclosed" for a session end:
//   "disconnected by server: {description}"  the server sent SSH_MSG_DISCONNECT
//   "connection closed: {libssh's text}"     any other failure of the library
//   the text itself                          ended by us (SessionEnd::Cause::Local)
std::string conn_closed_reason(const SessionEnd& end);

void emit_conn_closed(Emitter& events, const std::string& conn_id, const std::string& reason);
void emit_data(Emitter& events, const std::string& chan_id, std::string_view bytes);
void emit_closed(Emitter& events, const std::string& chan_id);

}  // namespace vlm::ssh
