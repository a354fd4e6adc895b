// The two request readers: the headless driver's lines and the page's
// messages. A refusal begins "bad request: "; a request that reads, written
// again as JSON, reads back equal; the answer line echoing its id, with the
// rest of the input as an error text (any bytes), is one JSON object.
//
// Input: one byte choosing the reader (even: headless, odd: page), then the
// text.
#include "fuzz_support.hpp"
#include "headless/line_protocol.hpp"
#include "window/bridge_protocol.hpp"

using namespace vlm;

namespace {

void check_refusal(const Error& error) {
  fuzz::check(err(error).starts_with("bad request: "), "a refusal begins \"bad request: \": " + err(error));
}

void check_headless(std::string_view line) {
  const Result<headless::Request> request = headless::parse_request(line);
  if (!request) return check_refusal(request.error());
  const Json again = {{"id", request->id}, {"cmd", request->cmd}, {"args", request->args}};
  const Result<headless::Request> reread = headless::parse_request(again.dump());
  fuzz::check(reread && reread->id == request->id && reread->cmd == request->cmd && reread->args == request->args,
              "written again, the request reads back equal");
  const Json reply = Json::parse(headless::reply_line(request->id, Reply::error(std::string(line))), nullptr, false);
  fuzz::check(reply.is_object() && reply.at("id") == request->id, "the answer line is JSON and echoes the id");
}

void check_page(std::string_view text) {
  const Result<window::PageRequest> request = window::parse_page_request(text);
  if (!request) return check_refusal(request.error());
  const bool command = request->kind == window::PageRequest::Kind::Command;
  const Json again = {{command ? "cmd" : "op", request->name}, {"args", request->args}};
  const Result<window::PageRequest> reread = window::parse_page_request(again.dump());
  fuzz::check(reread && reread->kind == request->kind && reread->name == request->name && reread->args == request->args,
              "written again, the request reads back equal");
  const Json envelope = Json::parse(window::error_envelope(text), nullptr, false);
  fuzz::check(envelope.is_object() && envelope.at("ok") == false, "the error envelope is JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  if (input.empty()) return 0;
  if (fuzz::take_odd_byte(input)) {
    check_page(input);
  } else {
    check_headless(input);
  }
  return 0;
}
