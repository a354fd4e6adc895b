// The SFTP version 3 client of one session, on its connection's loop.
//
// `Client::start` opens a session channel, asks for the "sftp" subsystem
// (awaiting only its sending), exchanges versions and, when the server
// offers limits@openssh.com, reads the server's limits. Afterwards any
// number of requests may be outstanding: each gets the next request id, and
// answers are matched by id, in whatever order they come.
//
// Guarantees:
//   - At most `kMaxOutstanding` requests are on the wire; later ones wait in
//     order and go out as answers come.
//   - Every request that was sent fails with "Timeout" when its answer has
//     not come within the time limit in force when it was sent (the
//     initialisation's limit for its own requests, then `request_timeout`).
//     A late answer is dropped.
//   - An incoming packet longer than `kMaxPacket` bytes is refused.
//   - A request longer than the server's stated packet limit fails alone
//     ("Limit exceeded: a request of {n} bytes (the server takes at most
//     {limit})"), unsent: OpenSSH's server ends the session on one (a
//     server that states no limit meets such a request, and ends the
//     session as it will).
//   - A failure of the channel or of the packet stream (the channel closes,
//     the session ends, the loop stops, a packet too long or malformed) fails
//     every outstanding and waiting request and every later one with the
//     same error: the session stays unusable, and is not replaced.
//   - Handlers run on the loop thread, outside libssh's packet processing,
//     each exactly once. A failure is answered on a later turn, never from
//     inside the call that made the request, except while the loop stops
//     (there is no later turn then).
//
// Error texts (the product's):
//   "{status name}: {server message}"   a status other than OK (wire.hpp)
//   "Timeout"                           no answer in time
//   "I/O: {cause}"                      the channel or the session failed
//   "Limit exceeded: {what}"            a limit of the session was exceeded
//   "Unexpected packet"                 an answer of the wrong kind
//   "no file"                           a REALPATH answer without a name
//
// Throughput: the channel's receive window and the bytes a transfer keeps in
// flight follow the round-trip time measured on small requests
// (`in_flight_bytes`): a distant server keeps sending, while on a near one
// little queues on the connection ahead of a keystroke of a shell.
//
// Loop thread only, except where noted.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "sftp/answers.hpp"
#include "sftp/packet_stream.hpp"
#include "sftp/wire.hpp"
#include "ssh/conn_loop.hpp"

namespace vlm::sftp {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxOutstanding = 1024;
// Requests for file data: at most this much per READ or WRITE, and at most
// 32 KiB per WRITE when the server states no limits.
inline constexpr uint32_t kMaxChunk = 256 * 1024;
inline constexpr uint32_t kDefaultChunk = 32 * 1024;

struct Timeouts {
  std::chrono::milliseconds init{10'000};     // each request of the initialisation
  std::chrono::milliseconds request{30'000};  // every request after it
};

// Gets the answer (answers.hpp) or the request's failure.
using ResponseHandler = std::function<void(Result<Response>)>;

// The bytes to keep in flight (and the channel's receive window) for a
// round-trip time: about 400 MB/s worth of it, from 2 MiB to 32 MiB.
uint32_t in_flight_bytes(Clock::duration rtt);

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Started = std::function<void(Result<std::shared_ptr<Client>>)>;
  // `done` gets the client, or an error with the context "channel open",
  // "request sftp subsystem" or "sftp init".
  static void start(ssh::ConnLoop& loop, Timeouts timeouts, Started done);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a request of `type`: its id, then what `body` writes. `handler`
  // gets the answer. With `data_buffer` (READ), a DATA answer's data is
  // appended to the buffer it gives, piece by piece as it arrives, rather
  // than gathered into a packet first.
  void request(PacketType type, const std::function<void(PacketWriter&)>& body, ResponseHandler handler,
               std::function<std::string()> data_buffer = nullptr);
  // Sends a whole request packet built elsewhere (a WRITE made on a command
  // thread) with 4 bytes at offset 5 for the id, which it fills in.
  void request_built(std::string packet, ResponseHandler handler);

  // Bytes per READ and per WRITE of a file whose handle is `handle_size`
  // bytes long. The write size is 0 when the server's packet limit leaves
  // no room for data.
  uint32_t read_size() const { return read_size_; }
  uint32_t write_size(size_t handle_size) const;
  // The smallest round-trip time of the recent small requests (zero before
  // the first), and what follows from it.
  Clock::duration rtt() const;
  uint32_t in_flight() const { return in_flight_bytes(rtt()); }

  ssh::ConnLoop& loop() { return loop_; }

 private:
  struct Pending {
    ResponseHandler handler;
    Clock::time_point sent_at;
    bool small = false;  // a round-trip sample when answered
    std::function<std::string()> data_buffer;
  };
  struct Waiting {
    uint32_t id;
    std::string packet;
    Pending pending;
  };
  // A DATA answer whose data is being appended to its request's buffer.
  struct Streaming {
    uint32_t id;
    std::string buffer;
  };

  Client(ssh::ConnLoop& loop, Timeouts timeouts);
  void open_channel(Started done);
  void send_init(Started done);
  void ask_limits(Started done);
  // Switches to the request time limit.
  void end_initialisation();
  uint32_t next_id();
  void send(uint32_t id, std::string packet, Pending pending);
  void send_now(uint32_t id, std::string packet, Pending pending);
  // Answers `handler` with `error` on a later turn.
  void fail_later(ResponseHandler handler, Error error);
  // The packet stream's handlers.
  void on_answer(PacketType type, uint32_t id, std::string_view body);
  std::string* data_buffer_for(uint32_t id, uint32_t length);
  void on_data_end(uint32_t id);
  // The request `id` is answered: no longer pending, room for the next.
  std::optional<Pending> answered(uint32_t id);
  void arm_timer();
  void expire();
  void note_rtt(Clock::duration sample);
  void fail_all(const std::string& text);

  ssh::ConnLoop& loop_;
  Timeouts timeouts_;
  std::chrono::milliseconds current_timeout_;
  ssh::LoopChannel* channel_ = nullptr;
  uint32_t next_id_ = 0;
  std::unordered_map<uint32_t, Pending> pending_;
  std::deque<Waiting> waiting_;
  // Deadlines in the order requests were sent (one limit during the
  // initialisation, one after it: they only grow); entries of answered
  // requests are skipped.
  std::deque<std::pair<Clock::time_point, uint32_t>> deadlines_;
  std::optional<ssh::ConnLoop::TimerId> timer_;
  PacketStream stream_;
  std::optional<Streaming> streaming_;
  std::optional<std::string> broken_;  // why the session is unusable
  // The initialisation: VERSION expected next, then its start time.
  std::function<void(Result<Response>)> on_version_;
  Clock::time_point init_sent_;
  uint32_t read_size_ = kDefaultChunk;
  uint32_t write_limit_ = kDefaultChunk;
  uint64_t packet_limit_ = 0;  // 0: none stated
  std::vector<Clock::duration> rtt_samples_;  // the recent ones, newest last
};

}  // namespace vlm::sftp
