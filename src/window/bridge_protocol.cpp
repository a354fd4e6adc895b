/*
 * Encodes and decodes bridge messages: parses a page request into a command or a window operation,
 * wraps answers in ok or error envelopes, reads the page's consumed-output counts per channel, and
 * joins queued events into one JSON array. Each text put into JSON passes through json_string.
 */
#include "window/bridge_protocol.hpp"

#include "common/json_text.hpp"

namespace vlm::window {
namespace {

// Compact output that keeps non-ASCII characters as they are; invalid UTF-8 bytes become U+FFFD
// instead of throwing.
std::string json_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool is_own_page(std::string_view uri) { return uri.starts_with("app://main/"); }

Result<PageRequest> parse_page_request(std::string_view text) {
  // The size is checked before parsing; the shift turns bytes into whole MiB, rounded down.
  if (text.size() > kMaxRequestBytes) return Error("bad request: larger than " + std::to_string(kMaxRequestBytes >> 20) + " MiB");
  Result<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return Error("bad request: not a JSON object");
  Json& message = *parsed;
  PageRequest request;
  const auto cmd = message.find("cmd");
  const auto op = message.find("op");
  // True when both keys are present or both are absent, so {"cmd":"x","op":"y"} and {} are both
  // refused.
  if ((cmd == message.end()) == (op == message.end())) {
    return Error("bad request: exactly one of \"cmd\" and \"op\" is needed");
  }
  const auto& name = cmd != message.end() ? *cmd : *op;
  if (!name.is_string()) return Error("bad request: the name is not a string");
  request.kind = cmd != message.end() ? PageRequest::Kind::Command : PageRequest::Kind::Operation;
  request.name = name.get<std::string>();
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return Error("bad request: \"args\" is not an object");
    request.args = std::move(*args);
  }
  return request;
}

// value_json is inserted unchecked, so it must already be valid JSON.
std::string ok_envelope(std::string_view value_json) {
  std::string out = R"({"ok":true,"value":)";
  out += value_json;
  out += '}';
  return out;
}

std::string error_envelope(std::string_view text) {
  return R"({"ok":false,"error":)" + json_string(text) + '}';
}

std::vector<ConsumedOutput> parse_output_consumed(const Json& args) {
  std::vector<ConsumedOutput> counts;
  if (!args.is_object()) return counts;
  for (const std::string_view data_event : {"ssh:data", "pty:data"}) {
    const auto channels = args.find(data_event);
    if (channels == args.end() || !channels->is_object()) continue;
    for (const auto& [id, count] : channels->items()) {
      // Whole counts that are not negative parse as unsigned.
      if (!count.is_number_unsigned() || count.get<uint64_t>() == 0) continue;
      counts.push_back({std::string(data_event), id, static_cast<size_t>(count.get<uint64_t>())});
    }
  }
  return counts;
}

std::string event_batch_json(std::span<const PendingEvent> events) {
  // Two brackets, plus each name and payload with 8 bytes for its brackets, quotes and comma;
  // escaping can exceed this, which only costs a reallocation.
  size_t size = 2;
  for (const PendingEvent& event : events) size += event.name.size() + event.payload_json.size() + 8;
  std::string script;
  script.reserve(size);
  script += "[";
  bool first = true;
  for (const PendingEvent& event : events) {
    if (!first) script += ',';
    first = false;
    script += '[';
    script += json_string(event.name);
    script += ',';
    // The payload is appended raw, giving for example [["a",{}],["b",1]].
    script += event.payload_json;
    script += ']';
  }
  script += "]";
  return script;
}

}  // namespace vlm::window
