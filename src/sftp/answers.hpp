// What the server's answers mean, for each kind of request: pure functions
// of an answer's type and body (after the request id), so every reading of
// the server's bytes is in one place and can be fed any bytes.
//
// Error texts (the product's):
//   "{status name}: {server message}"   a STATUS other than OK (wire.hpp's
//                                       names; the message made UTF-8, and
//                                       cut to kMaxServerMessage bytes
//                                       ending in "…" when longer)
//   "Unexpected packet"                 an answer of the wrong kind, or one
//                                       that ends early
//   "no file"                           a REALPATH answer without a name
//   "Limit exceeded: a handle of {n} bytes (at most 256)"
//                                       an OPEN or OPENDIR answered with a
//                                       handle longer than version 3 allows
//                                       (every later request would carry it;
//                                       nothing is sent with it, not even
//                                       its CLOSE)
// and, for the transfers' READ and WRITE answers:
//   "{server message}"                  a refusing STATUS, without its name
//                                       (made and cut as above)
//   "unexpected response packet"        an answer of the wrong kind
// A failed request (`Result` holding an error) answers that error unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "sftp/wire.hpp"

namespace vlm::sftp {

// SFTP version 3 file handles are at most 256 bytes long.
inline constexpr size_t kMaxHandle = 256;
// Of a server's message (a STATUS), the bytes shown: a path or two.
inline constexpr size_t kMaxServerMessage = 4096;

// An answer: its packet type and the body after the request id. The body
// lives only during the handler. A DATA answer to a request made with a
// data buffer arrives in that buffer instead (`data`; the body is then
// empty), which the handler may take.
struct Response {
  PacketType type;
  std::string_view body;
  std::string* data = nullptr;
};

// The text of a STATUS answer that is not OK: "{name}: {message}".
std::string status_text(std::string_view body);

// VERSION: whether the server offers limits@openssh.com (the version it
// states is not looked at: we speak 3 whatever it offers).
Result<bool> read_version(const Response& response);

// The server's limits (the reply to "limits@openssh.com"); none when it
// refused them or the reply ends early.
struct ServerLimits {
  uint64_t packet = 0;
  uint64_t read = 0;
  uint64_t write = 0;
};
std::optional<ServerLimits> read_limits(const Response& response);

// A request answered by STATUS (MKDIR, RENAME, REMOVE, RMDIR, CLOSE).
Status expect_status(Result<Response> response);
// OPEN and OPENDIR: the handle.
Result<std::string> expect_handle(Result<Response> response);
// REALPATH: the first name (bytes).
Result<std::string> expect_name(Result<Response> response);

// One entry of a directory listing, as the server sent it.
struct DirEntry {
  std::string name;  // bytes
  FileAttrs attrs;

  bool operator==(const DirEntry&) const = default;
};
// READDIR: the entries of one NAME answer, or none at the end of the
// listing (STATUS EOF).
Result<std::optional<std::vector<DirEntry>>> expect_names(Result<Response> response);

// READ: the data, or none at the end of the file (STATUS EOF).
Result<std::optional<std::string>> expect_data(Result<Response> response);
// WRITE: STATUS OK.
Status expect_written(Result<Response> response);

}  // namespace vlm::sftp
