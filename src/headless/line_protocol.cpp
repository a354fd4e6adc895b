#include "headless/line_protocol.hpp"

namespace vlm::headless {

Result<Request> parse_request(std::string_view line) {
  Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return Error("bad request: not a JSON value");
  if (!message.is_object()) return Error("bad request: not a JSON object");
  Request request;
  if (auto id = message.find("id"); id != message.end()) request.id = *id;
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return Error("bad request: \"cmd\" must be a string");
  request.cmd = cmd->get<std::string>();
  const auto args = message.find("args");
  request.args = args == message.end() ? Json::object() : *args;
  return request;
}

std::string reply_line(const Json& id, const Reply& reply) {
  std::string line = "{\"id\":";
  line += id.dump();
  if (reply.ok) {
    line += ",\"ok\":true,\"value\":";
    line += reply.text;
  } else {
    line += ",\"ok\":false,\"error\":";
    line += Json(reply.text).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  line += '}';
  return line;
}

std::string event_line(std::string_view event, std::string_view payload_json) {
  std::string line;
  line.reserve(payload_json.size() + event.size() + 24);
  line += "{\"event\":";
  line += Json(event).dump();
  line += ",\"payload\":";
  line += payload_json;
  line += '}';
  return line;
}

}  // namespace vlm::headless
