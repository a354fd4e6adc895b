#include "headless/line_protocol.hpp"

#include <utility>

namespace vlm::headless {
namespace {

// What the buffer keeps between lines; a long line's room is given back.
constexpr size_t kKeptCapacity = size_t{1} << 20;

}  // namespace

std::optional<LineSplitter::Line> LineSplitter::next() {
  const size_t end = buffer_.find('\n', scan_);
  if (end != std::string::npos) {
    Line line;
    line.too_long = dropping_ || end - start_ > max_line_;
    if (!line.too_long) line.text.assign(buffer_, start_, end - start_);
    dropping_ = false;
    start_ = scan_ = end + 1;
    return line;
  }
  // No line end in what is buffered: a line already too long is dropped,
  // else what is left of the buffer moves to its front (once per feed).
  if (dropping_ || buffer_.size() - start_ > max_line_) {
    dropping_ = true;
    std::string().swap(buffer_);  // its memory goes back too
  } else {
    buffer_.erase(0, start_);
    if (buffer_.empty() && buffer_.capacity() > kKeptCapacity) std::string().swap(buffer_);
  }
  start_ = 0;
  scan_ = buffer_.size();
  if (!ended_) return std::nullopt;
  if (std::exchange(dropping_, false)) return Line{{}, true};
  if (buffer_.empty()) return std::nullopt;
  Line last{std::move(buffer_), false};
  buffer_.clear();
  scan_ = 0;
  return last;
}

Error line_too_long() {
  return Error("bad request: longer than " + std::to_string(kMaxRequestBytes >> 20) + " MiB");
}

Result<Request> parse_request(std::string_view line) {
  Result<Json> parsed = parse_json(line);
  if (!parsed) return Error("bad request: not a JSON value");
  Json& message = *parsed;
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
