/*
 * Builds the JSON payloads of the ssh events and hands them to the emitter. ordered_json keeps
 * keys in insertion order. Shell data and close events go through the channel's output stream so
 * the emitter can pace them.
 */
#include "ssh/events.hpp"

#include "common/base64.hpp"
#include "common/emitter.hpp"

namespace vlm::ssh {
namespace {

std::string compact(const nlohmann::ordered_json& payload) {
  // Compact output with no indentation. UTF-8 is kept rather than escaped, and invalid UTF-8 is
  // replaced with U+FFFD instead of throwing.
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void app_log(Emitter& events, const std::string& text, const std::string& level) {
  nlohmann::ordered_json payload;
  payload["text"] = text;
  payload["level"] = level;
  events.emit("app:log", compact(payload));
}

std::string conn_closed_reason(const SessionEnd& end) {
  if (end.cause == SessionEnd::Cause::Local) return end.text;
  // libssh: "Received SSH_MSG_DISCONNECT: {code}:{description}"
  constexpr std::string_view kDisconnect = "Received SSH_MSG_DISCONNECT: ";
  if (end.text.starts_with(kDisconnect)) {
    std::string_view rest = std::string_view(end.text).substr(kDisconnect.size());
    const auto colon = rest.find(':');
    // For example, "Received SSH_MSG_DISCONNECT: 11:bye" becomes "disconnected by server: bye". If
    // the text before the colon is not all digits, the rest is kept whole.
    if (colon != std::string_view::npos && rest.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos) {
      rest.remove_prefix(colon + 1);
    }
    return "disconnected by server: " + std::string(rest);
  }
  return "connection closed: " + end.text;
}

void emit_conn_closed(Emitter& events, const std::string& conn_id, const std::string& reason) {
  nlohmann::ordered_json payload;
  payload["connId"] = conn_id;
  payload["reason"] = reason;
  events.emit("ssh:connclosed", compact(payload));
}

void emit_data(Emitter& events, const std::string& chan_id, std::string_view bytes) {
  // Ids and Base64 need no JSON escaping: build the payload directly.
  std::string payload;
  // Base64 is about 4/3 the input size, plus the fixed JSON text. This is only an estimate, and
  // appending still grows the string if needed.
  payload.reserve(chan_id.size() + bytes.size() / 3 * 4 + 24);
  payload += R"({"id":")";
  payload += chan_id;
  payload += R"(","data":")";
  base64_encode_append(bytes, payload);
  payload += "\"}";
  // The raw byte count is passed, not the payload's length.
  events.emit_output(shell_output(chan_id), bytes.size(), std::move(payload));
}

void emit_closed(Emitter& events, const std::string& chan_id) {
  // The close event travels on the same output channel as the data, after it.
  events.emit_closing(shell_output(chan_id), "ssh:closed", R"({"id":")" + chan_id + "\"}");
}

}  // namespace vlm::ssh
