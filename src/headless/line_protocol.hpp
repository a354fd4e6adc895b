// The headless driver's wire form: one JSON object per line.
//
//   in:  {"id":1,"cmd":"get_vault","args":{}}       ("args" may be left out)
//   out: {"id":1,"ok":true,"value":...}
//        {"id":1,"ok":false,"error":"..."}
//        {"event":"ssh:data","payload":{...}}
// "id" is echoed as given (any JSON value). A line that is not such a request
// is answered with ok false and an error that begins "bad request: ".
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "core/dispatcher.hpp"

namespace vlm::headless {

struct Request {
  Json id;
  std::string cmd;
  Json args;
};

Result<Request> parse_request(std::string_view line);

// The answer line for `id` (compact JSON text), without the line end.
std::string reply_line(const Json& id, const Reply& reply);

// The event line, without the line end.
std::string event_line(std::string_view event, std::string_view payload_json);

}  // namespace vlm::headless
