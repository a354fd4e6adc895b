// The wire form between the page and the host.
//
// page -> host: one JSON text per request, through the script message
//   handler: {"cmd":"get_vault","args":{...}} for a host command, or
//   {"op":"window.minimize","args":{...}} for a window operation. "args" may
//   be left out (an empty object). The operation "output.consumed" is the
//   page's report of terminal output its terminals have parsed since its
//   last report, in bytes (decoded) per channel:
//   {"op":"output.consumed","args":{"ssh:data":{"<id>":N,...},"pty:data":{...}}}
// host -> page: the answer to each request, as one envelope text:
//   {"ok":true,"value":<JSON>} or {"ok":false,"error":"<text>"}; and pushed
//   events as one call per batch, __vlmHostDeliver(JSON.parse(batch)), with
//   the batch's JSON text [[name,payload],...] passed as a string argument
//   (parsing JSON is far quicker than parsing the same text as script).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_read.hpp"

namespace vlm::window {

// Our page: the scheme "app" with the host "main".
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageUri = "app://main/index.html";

// True for every URI of our own page's origin ("app://main/..."), false for
// any other origin, another host of our scheme included.
bool is_own_page(std::string_view uri);

struct PageRequest {
  enum class Kind { Command, Operation };
  Kind kind = Kind::Command;
  std::string name;
  Json args = Json::object();
};

// Fails with a cause that begins "bad request: ".
Result<PageRequest> parse_page_request(std::string_view text);

// `value_json` is compact JSON text.
std::string ok_envelope(std::string_view value_json);
// Text that is not UTF-8 is sent with U+FFFD in its place.
std::string error_envelope(std::string_view text);

struct PendingEvent {
  std::string name;
  std::string payload_json;  // compact JSON
  // Terminal output ("ssh:data", "pty:data"): its channel's id and how many
  // bytes of output (decoded) it carries; empty and 0 for other events.
  std::string channel_id = {};
  size_t output_bytes = 0;
};

inline constexpr std::string_view kOutputConsumedOp = "output.consumed";

struct ConsumedOutput {
  std::string data_event;  // "ssh:data" or "pty:data"
  std::string id;
  size_t bytes = 0;
};

// The counts of an "output.consumed" report. What is not a channel's
// positive whole count (another key, a count that is negative, fractional,
// not a number, 0) is left out; nothing fails.
std::vector<ConsumedOutput> parse_output_consumed(const Json& args);

// The JSON text of one batch: [[name,payload],...] in order.
std::string event_batch_json(std::span<const PendingEvent> events);

// The body of the function call that hands a batch (its argument `batch`) to the page.
inline constexpr std::string_view kDeliverBody = "__vlmHostDeliver(JSON.parse(batch));";

}  // namespace vlm::window
