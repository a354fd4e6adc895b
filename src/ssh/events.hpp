// The events of remote sessions, with their payloads' key order:
//   "app:log"        {text, level}      level "info" or "error"
//   "ssh:connclosed" {connId, reason}
//   "ssh:data"       {id, data}         data: the bytes in Base64
//   "ssh:closed"     {id}
// ("ssh:hostkey" is trust.hpp's.) Emitting never fails for the caller.
// A shell's "ssh:data" and its "ssh:closed" go as the output of its channel
// (`shell_output`), paced by the emitter.
#pragma once

#include <string>
#include <string_view>

#include "common/emitter.hpp"
#include "ssh/conn_loop.hpp"

namespace vlm::ssh {

void app_log(Emitter& events, const std::string& text, const std::string& level);

// The reason of "ssh:connclosed" for a session end:
//   "disconnected by server: {description}"  the server sent SSH_MSG_DISCONNECT
//   "connection closed: {libssh's text}"     any other failure of the library
//   the text itself                          ended by us (SessionEnd::Cause::Local)
std::string conn_closed_reason(const SessionEnd& end);

void emit_conn_closed(Emitter& events, const std::string& conn_id, const std::string& reason);
inline OutputChannel shell_output(std::string_view chan_id) { return {"ssh:data", chan_id}; }
void emit_data(Emitter& events, const std::string& chan_id, std::string_view bytes);
void emit_closed(Emitter& events, const std::string& chan_id);

}  // namespace vlm::ssh
