// The server's side of an SFTP channel cut into answers: bytes go in as the
// channel delivers them, split anywhere; whole answers come out.
//
// A packet is `uint32 length`, then `length` bytes: the type byte and the
// body. Every answer but VERSION begins its body with the request id, which
// the stream takes off (VERSION is handed on with `kNoRequestId`).
//
// A DATA answer (`id`, `uint32 n`, n bytes of data) whose owner gives a
// buffer for it is not gathered first: its data is appended to that buffer
// piece by piece as it arrives. The stream asks for the buffer once the
// answer's first 13 bytes are in, and only for a packet that holds them
// with `n` equal to the rest of its length; any other DATA packet is handed
// on whole.
//
// What comes out does not depend on how the bytes were split: the same
// answers, data and failure, in the same order.
//
// Failures (each ends the stream; later bytes are ignored):
//   "Limit exceeded: a packet of {n} bytes (at most {kMaxPacket})"
//   "I/O: an empty packet"
//   "I/O: a packet without a request id"
//
// The handlers are called from inside `feed`; the body they get lives only
// during the call. They must not feed the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sftp/wire.hpp"

namespace vlm::sftp {

inline constexpr uint32_t kMaxPacket = 1024 * 1024;
// The request id VERSION is filed under; request ids skip it.
inline constexpr uint32_t kNoRequestId = 0xFFFFFFFF;

class PacketStream {
 public:
  struct Handlers {
    // A whole answer: its type, request id and the body after the id.
    std::function<void(PacketType type, uint32_t id, std::string_view body)> answer;
    // A DATA answer to `id` with `length` bytes of data begins: the buffer
    // they are appended to, or null to have the answer handed on whole.
    std::function<std::string*(uint32_t id, uint32_t length)> data_buffer;
    // The data of the DATA answer to `id` is all in its buffer.
    std::function<void(uint32_t id)> data_end;
    // The stream failed, with one of the texts above.
    std::function<void(const std::string& text)> failed;
  };

  explicit PacketStream(Handlers handlers) : handlers_(std::move(handlers)) {}

  void feed(std::string_view bytes);
  // Ends the stream without a failure of its own (the session failed): later
  // bytes are ignored.
  void stop();
  bool stopped() const { return stopped_; }

 private:
  // Handles the whole packets at the start of `bytes` and the start of a
  // streamed DATA answer; the bytes used.
  size_t take_packets(std::string_view bytes);
  // How many more bytes the partial packet needs before take_packets can
  // act on it.
  size_t bytes_wanted() const;
  bool start_data(std::string_view header);
  void append_data(std::string_view& bytes);
  void hand_on(PacketType type, std::string_view body);
  void fail(std::string text);

  Handlers handlers_;
  std::string partial_;  // the start of a packet whose rest has not come
  std::string* data_ = nullptr;  // the buffer of the DATA answer streaming in
  uint32_t data_id_ = 0;
  uint32_t data_left_ = 0;
  bool stopped_ = false;
};

}  // namespace vlm::sftp
