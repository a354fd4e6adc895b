// The headless driver's wire form: one JSON object per line.
//
//   in:  {"id":1,"cmd":"get_vault","args":{}}       ("args" may be left out)
//   out: {"id":1,"ok":true,"value":...}
//        {"id":1,"ok":false,"error":"..."}
//        {"event":"ssh:data","payload":{...}}
// "id" is echoed as given (any JSON value). A line that is not such a request
// is answered with ok false and an error that begins "bad request: ". A line
// longer than kMaxRequestBytes (common/json_text.hpp) is not kept in memory:
// it is dropped up to its end and answered as too long.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "core/dispatcher.hpp"

namespace vlm::headless {

// Splits the driver's input into lines, each without its line end; the last
// one may lack it. Bytes are fed as they are read, and the lines taken after
// each feed.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = kMaxRequestBytes) : max_line_(max_line) {}

  struct Line {
    std::string text;       // empty when too long
    bool too_long = false;  // longer than max_line: its bytes were dropped
  };

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The input has ended.
  void end() { ended_ = true; }
  // The next whole line, or nullopt until more is fed; after end(), the last
  // line without its line end, then nullopt.
  std::optional<Line> next();

 private:
  size_t max_line_;
  std::string buffer_;
  size_t start_ = 0;       // where the current line begins in buffer_
  size_t scan_ = 0;        // where the search for its end goes on
  bool dropping_ = false;  // inside a line that is too long
  bool ended_ = false;
};

// The answer to a line that is too long.
Error line_too_long();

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
