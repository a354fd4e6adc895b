/*
 * Runs an SFTP version 3 session over one channel on the connection's loop. start opens the
 * channel, asks for the subsystem, sends INIT and reads VERSION, and perhaps the server's limits,
 * before handing the client to its callback. Each request gets an id from next_id and goes through
 * send (packet-limit check, queue beyond kMaxOutstanding) and send_now (pending_, a deadline, the
 * channel write). The packet stream calls on_answer, data_buffer_for and on_data_end; these
 * resolve requests through answered, which also samples the round-trip time and releases one
 * waiting request. One timer walks deadlines_, and fail_all sets broken_, after which every
 * request fails.
 */
#include "sftp/client.hpp"

#include <algorithm>

namespace vlm::sftp {
namespace {

// INIT and VERSION carry no request id: VERSION is filed under this one.
constexpr uint32_t kInitId = kNoRequestId;
// Only the newest 8 samples are kept; rtt() takes their minimum.
constexpr size_t kRttSamples = 8;
constexpr double kTargetRate = 400e6;  // bytes per second
constexpr uint32_t kLeastInFlight = 2 * 1024 * 1024;
constexpr uint32_t kMostInFlight = 32 * 1024 * 1024;
// Length-field bytes of a WRITE besides the handle and the data: type, id,
// handle length, offset, data length.
constexpr uint64_t kWriteOverhead = 1 + 4 + 4 + 8 + 4;
// Of a DATA answer besides the data: type, id, data length.
constexpr uint64_t kDataOverhead = 1 + 4 + 4;

}  // namespace

// For example, a 20 ms rtt wants 0.02 × 400e6 = 8,000,000 bytes, which lies within the bounds and
// is used; 1 ms wants 400,000 and gets 2 MiB; 100 ms wants 40,000,000 and gets 32 MiB.
uint32_t in_flight_bytes(Clock::duration rtt) {
  const double wanted = std::chrono::duration<double>(rtt).count() * kTargetRate;
  if (wanted <= kLeastInFlight) return kLeastInFlight;
  if (wanted >= kMostInFlight) return kMostInFlight;
  return static_cast<uint32_t>(wanted);
}

Client::Client(ssh::ConnLoop& loop, Timeouts timeouts)
    : loop_(loop),
      timeouts_(timeouts),
      current_timeout_(timeouts.init),
      // The client owns the stream: its handlers never outlive it.
      stream_({[this](PacketType type, uint32_t id, std::string_view body) { on_answer(type, id, body); },
               [this](uint32_t id, uint32_t length) { return data_buffer_for(id, length); },
               [this](uint32_t id) { on_data_end(id); },
               [this](const std::string& text) { fail_all(text); }}) {}

Client::~Client() = default;

void Client::start(ssh::ConnLoop& loop, Timeouts timeouts, Started done) {
  // Built with new because the constructor is private. It must be held by a shared_ptr before
  // open_channel, which uses shared_from_this. After start returns, only the closures that capture
  // it keep the client alive, so a failed channel creation destroys it.
  std::shared_ptr<Client> client(new Client(loop, timeouts));
  client->open_channel(std::move(done));
}

void Client::open_channel(Started done) {
  ssh_channel raw = loop_.session_alive() ? ssh_channel_new(loop_.session()) : nullptr;
  if (raw == nullptr) {
    done(Error(loop_.last_error()).context("channel open"));
    return;
  }
  std::weak_ptr<Client> weak = weak_from_this();
  ssh::ChannelHandlers handlers;
  // The channel's handlers hold only a weak pointer, so the loop's channel does not keep the
  // client alive. Stderr is ignored, and once the session is broken no more bytes reach the
  // stream.
  handlers.on_data = [weak](std::string_view data, bool is_stderr) {
    if (auto self = weak.lock(); self && !is_stderr && !self->broken_) self->stream_.feed(data);
  };
  handlers.on_eof = [weak] {
    if (auto self = weak.lock()) self->fail_all("I/O: the server ended the SFTP session");
  };
  handlers.on_close = [weak] {
    if (auto self = weak.lock()) {
      self->fail_all("I/O: " + (self->loop_.session_alive() ? std::string("channel closed")
                                                              : self->loop_.session_end().text));
    }
  };
  // Attached before it opens: the callbacks are in place for the first reply.
  channel_ = loop_.attach_channel(raw, std::move(handlers));
  // No sample exists yet, so a zero rtt gives the 2 MiB floor.
  channel_->set_receive_window(in_flight_bytes(Clock::duration::zero()));
  loop_.on_stop([weak] {
    if (auto self = weak.lock()) self->fail_all("I/O: connection closed");
  });

  // Only the sending of the subsystem request is awaited; its answer is
  // watched until the initialisation ends, and a refusal fails it at once.
  enum class Stage { Open, Subsystem, Answer };
  // The retry callback runs again each time it returns false; the stage, shared between those
  // runs, records how far opening has got.
  auto stage = std::make_shared<Stage>(Stage::Open);
  auto self = shared_from_this();
  // Marks the session broken, so later requests fail with this error, and gives the channel back
  // to the loop.
  auto give_up = [self](const char* label) {
    Error error = Error(self->loop_.last_error()).context(label);
    self->broken_ = err(error);
    self->loop_.release_channel(self->channel_);
    self->channel_ = nullptr;
    return error;
  };
  loop_.retry_until_done([self, stage, done, give_up]() mutable -> bool {
    if (*stage == Stage::Answer) {
      // The initialisation is over once VERSION has been handled, which removes kInitId from
      // pending_ and empties on_version_.
      if (self->pending_.count(kInitId) == 0 && self->on_version_ == nullptr) return true;  // initialisation over
      if (self->channel_ == nullptr || self->channel_->raw() == nullptr) return true;
      // Called again only to follow the pending subsystem request: SSH_AGAIN keeps watching, and a
      // failure fails everything sent so far.
      const int rc = ssh_channel_request_subsystem(self->channel_->raw(), "sftp");
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) self->fail_all("I/O: " + self->loop_.last_error());
      return true;
    }
    if (self->channel_->raw() == nullptr) {  // the session was dropped meanwhile
      done(give_up(*stage == Stage::Open ? "channel open" : "request sftp subsystem"));
      return true;
    }
    if (*stage == Stage::Open) {
      const int rc = ssh_channel_open_session(self->channel_->raw());
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        done(give_up("channel open"));
        return true;
      }
      *stage = Stage::Subsystem;
    }
    const int rc = ssh_channel_request_subsystem(self->channel_->raw(), "sftp");
    // A refusal may come back within the same call: the request was sent,
    // and the initialisation fails on it.
    const bool refused = rc == SSH_ERROR && ssh_get_error_code(self->loop_.session()) == SSH_REQUEST_DENIED;
    if (rc == SSH_ERROR && !refused) {
      done(give_up("request sftp subsystem"));
      return true;
    }
    *stage = Stage::Answer;
    const std::string refusal = refused ? self->loop_.last_error() : std::string();
    // INIT is sent even on a refusal, so that done is called through send_init's path. fail_all
    // then fails the INIT with the refusal text, and done gets "I/O: …" with the context "sftp
    // init".
    self->send_init(std::move(done));
    if (refused) self->fail_all("I/O: " + refusal);
    // On SSH_AGAIN the retry continues in the Answer stage; on SSH_OK it ends.
    return rc != SSH_AGAIN;
  });
}

void Client::send_init(Started done) {
  auto self = shared_from_this();
  auto fail = [self, done](Error error) {
    // Nothing is kept of a session that did not start: its channel goes.
    self->fail_all(err(error));
    if (self->channel_ != nullptr) self->loop_.release_channel(self->channel_);
    self->channel_ = nullptr;
    done(std::move(error).context("sftp init"));
  };
  on_version_ = [self, done, fail](Result<Response> response) {
    if (!response) return fail(std::move(response).error());
    Result<bool> limits = read_version(*response);
    if (!limits) return fail(std::move(limits).error());
    if (!*limits) {
      self->end_initialisation();
      done(self);
      return;
    }
    self->ask_limits([self, done, fail](Result<std::shared_ptr<Client>> asked) {
      if (!asked) return fail(std::move(asked).error());
      self->end_initialisation();
      done(self);
    });
  };
  PacketWriter init(PacketType::Init);
  init.u32(3);
  // send_now skips send's limit check and queue. INIT is filed under kInitId and marked small, so
  // its answer gives the first rtt sample.
  send_now(kInitId, std::move(init).finish(),
           Pending{[self](Result<Response> response) {
                     // Taken out first: the handler ends the initialisation.
                     auto on_version = std::move(self->on_version_);
                     // Set to null explicitly: the state of a moved-from std::function is
                     // unspecified, and the open loop tests on_version_ == nullptr to see that the
                     // initialisation is over.
                     self->on_version_ = nullptr;
                     if (on_version) on_version(std::move(response));
                   },
                   {}, true, nullptr});
}

void Client::ask_limits(Started done) {
  auto self = shared_from_this();
  request(
      PacketType::Extended, [](PacketWriter& body) { body.string("limits@openssh.com"); },
      [self, done](Result<Response> response) {
        if (!response) return done(std::move(response).error());
        // A server that offers the extension and then refuses it keeps the
        // defaults.
        if (const auto limits = read_limits(*response)) {
          const uint64_t packet = limits->packet;
          self->packet_limit_ = packet;
          // E.g. packet 34000, read 0, write 300000: read is min(32768, 262144) = 32768, then
          // min(32768, 34000 − 9) = 32768; write is min(300000, 262144) = 262144. A packet limit
          // of 9 or less leaves a read size of 1.
          uint64_t read_size = std::min<uint64_t>(limits->read != 0 ? limits->read : kDefaultChunk, kMaxChunk);
          if (packet != 0) read_size = std::min<uint64_t>(read_size, packet > kDataOverhead ? packet - kDataOverhead : 1);
          self->read_size_ = static_cast<uint32_t>(std::max<uint64_t>(read_size, 1));
          self->write_limit_ =
              static_cast<uint32_t>(std::min<uint64_t>(limits->write != 0 ? limits->write : kDefaultChunk, kMaxChunk));
        }
        done(self);
      });
}

void Client::end_initialisation() {
  // Its requests are all answered: their deadlines go, with the timer set
  // for the first of them, and one limit holds from now on.
  current_timeout_ = timeouts_.request;
  deadlines_.clear();
  // The timer was set for an initialisation deadline; arm_timer does nothing while one is set, so
  // it is cancelled to let the next request arm a new one.
  if (timer_) loop_.cancel_timer(*timer_);
  timer_.reset();
}

uint32_t Client::write_size(size_t handle_size) const {
  uint64_t size = write_limit_;
  if (packet_limit_ != 0) {
    const uint64_t overhead = kWriteOverhead + handle_size;
    // E.g. write limit 262144, packet limit 34000, a 4-byte handle: overhead 25, so 33975 bytes
    // per WRITE; a packet limit of 25 or less gives 0.
    size = std::min<uint64_t>(size, packet_limit_ > overhead ? packet_limit_ - overhead : 0);
  }
  return static_cast<uint32_t>(size);
}

Clock::duration Client::rtt() const {
  if (rtt_samples_.empty()) return Clock::duration::zero();
  return *std::min_element(rtt_samples_.begin(), rtt_samples_.end());
}

void Client::note_rtt(Clock::duration sample) {
  rtt_samples_.push_back(sample);
  if (rtt_samples_.size() > kRttSamples) rtt_samples_.erase(rtt_samples_.begin());
  // Every sample may move the minimum, so the receive window is updated each time.
  if (channel_ != nullptr) channel_->set_receive_window(in_flight());
}

uint32_t Client::next_id() {
  // Skips kInitId, so no later request shares the INIT's id, and wraps around on overflow.
  if (++next_id_ == kInitId) next_id_ = 0;
  return next_id_;
}

void Client::request(PacketType type, const std::function<void(PacketWriter&)>& body, ResponseHandler handler,
                     std::function<std::string()> data_buffer) {
  const uint32_t id = next_id();
  PacketWriter writer(type, id);
  body(writer);
  // Only requests other than READ and WRITE give round-trip samples.
  const bool small = type != PacketType::Read && type != PacketType::Write;
  send(id, std::move(writer).finish(), Pending{std::move(handler), {}, small, std::move(data_buffer)});
}

void Client::request_built(std::string packet, ResponseHandler handler) {
  const uint32_t id = next_id();
  // The id is written big-endian after the 4-byte length and 1-byte type: id 0x01020304 becomes
  // bytes 01 02 03 04 at offsets 5 to 8.
  for (size_t i = 0; i < 4; ++i) packet[5 + i] = static_cast<char>((id >> (24 - 8 * i)) & 0xFF);
  send(id, std::move(packet), Pending{std::move(handler), {}, false, nullptr});
}

void Client::send(uint32_t id, std::string packet, Pending pending) {
  // A request longer than the server takes ends its session (OpenSSH's
  // server exits on one): it fails alone, and the session goes on.
  if (const uint64_t length = packet.size() - 4; packet_limit_ != 0 && length > packet_limit_) {
    return fail_later(std::move(pending.handler),
                      Error("Limit exceeded: a request of " + std::to_string(length) +
                            " bytes (the server takes at most " + std::to_string(packet_limit_) + ")"));
  }
  // Once broken, nothing is queued: send_now fails the request at once.
  if (pending_.size() >= kMaxOutstanding && !broken_) {
    waiting_.push_back({id, std::move(packet), std::move(pending)});
    return;
  }
  send_now(id, std::move(packet), std::move(pending));
}

void Client::send_now(uint32_t id, std::string packet, Pending pending) {
  if (broken_) return fail_later(std::move(pending.handler), Error(*broken_));
  const auto now = Clock::now();
  pending.sent_at = now;
  pending_.emplace(id, std::move(pending));
  // Deadlines are appended in send order, so the front is always the earliest.
  deadlines_.emplace_back(now + current_timeout_, id);
  arm_timer();
  channel_->write(std::move(packet));
}

void Client::fail_later(ResponseHandler handler, Error error) {
  // Never from inside the caller's own call: the answer comes on a later
  // turn (at once while the loop stops).
  auto late = [handler = std::move(handler), error = std::move(error)]() { handler(error); };
  // post fails while the loop stops, and the handler then runs at once.
  if (!loop_.post(late)) late();
}

void Client::arm_timer() {
  if (timer_ || deadlines_.empty()) return;
  std::weak_ptr<Client> weak = weak_from_this();
  timer_ = loop_.add_timer(deadlines_.front().first, [weak] {
    if (auto self = weak.lock()) {
      // Reset before expire, so that expire's arm_timer can set a timer for the next deadline.
      self->timer_.reset();
      self->expire();
    }
  });
}

void Client::expire() {
  const auto now = Clock::now();
  std::vector<ResponseHandler> expired;
  // Handlers are collected and called only after pending_, deadlines_ and the timer are up to
  // date, so a handler that makes a new request finds consistent state.
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const auto found = pending_.find(deadlines_.front().second);
    deadlines_.pop_front();
    if (found == pending_.end()) continue;
    expired.push_back(std::move(found->second.handler));
    pending_.erase(found);
  }
  while (!deadlines_.empty() && !pending_.contains(deadlines_.front().second)) deadlines_.pop_front();
  arm_timer();
  for (auto& handler : expired) handler(Error("Timeout"));
  // Room freed by the expired requests.
  while (!waiting_.empty() && pending_.size() < kMaxOutstanding && !broken_) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    send_now(next.id, std::move(next.packet), std::move(next.pending));
  }
}

void Client::fail_all(const std::string& text) {
  // broken_ makes this run once; later failures keep the first text.
  if (broken_) return;
  broken_ = text;
  if (timer_) loop_.cancel_timer(*timer_);
  timer_.reset();
  deadlines_.clear();
  std::vector<ResponseHandler> failed;
  for (auto& [id, pending] : pending_) failed.push_back(std::move(pending.handler));
  pending_.clear();
  for (auto& waiting : waiting_) failed.push_back(std::move(waiting.pending.handler));
  waiting_.clear();
  // Stops the stream and drops any partly received DATA.
  stream_.stop();
  streaming_.reset();
  for (auto& handler : failed) {
    auto late = [handler = std::move(handler), text]() { handler(Error(text)); };
    if (!loop_.post(late)) late();
  }
}

std::string* Client::data_buffer_for(uint32_t id, uint32_t length) {
  const auto found = pending_.find(id);
  // Returns no buffer for an unknown id or for a request made without data_buffer.
  if (found == pending_.end() || !found->second.data_buffer) return nullptr;
  streaming_ = Streaming{id, found->second.data_buffer()};
  streaming_->buffer.reserve(streaming_->buffer.size() + length);
  return &streaming_->buffer;
}

void Client::on_data_end(uint32_t id) {
  // The buffer is moved to a local first, so the handler's pointer stays valid through its call
  // and the handler may take the string.
  std::string buffer = std::move(streaming_->buffer);
  streaming_.reset();
  auto pending = answered(id);
  if (pending) pending->handler(Response{PacketType::Data, {}, &buffer});
}

std::optional<Client::Pending> Client::answered(uint32_t id) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return std::nullopt;  // answered too late, or never asked
  Pending pending = std::move(found->second);
  pending_.erase(found);
  // Only small requests give samples.
  if (pending.small) note_rtt(Clock::now() - pending.sent_at);
  while (!deadlines_.empty() && !pending_.contains(deadlines_.front().second)) deadlines_.pop_front();
  // Each answer releases at most one waiting request, which keeps at most kMaxOutstanding on the
  // wire.
  if (!waiting_.empty() && !broken_) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    send_now(next.id, std::move(next.packet), std::move(next.pending));
  }
  return pending;
}

void Client::on_answer(PacketType type, uint32_t id, std::string_view body) {
  auto pending = answered(id);
  // An answer whose id is not pending, such as one after a timeout, is dropped.
  if (pending) pending->handler(Response{type, body});
}

}  // namespace vlm::sftp
