#include "sftp/transfer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include "common/c_string.hpp"
#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "sftp/early_pieces.hpp"
#include "sftp/handoff.hpp"
#include "sftp/local_file.hpp"
#include "sftp/session.hpp"
#include "sftp/text.hpp"

namespace vlm::sftp {
namespace {

// The bytes held between the loop and the local file.
constexpr size_t kHandoffBytes = 8 * 1024 * 1024;
constexpr uint32_t kMostRequests = 512;  // outstanding per transfer
constexpr uint32_t kLeastUploadInFlight = 8 * 1024 * 1024;
constexpr const char* kLoopGone = "I/O: connection closed";

Error wrong_answer() { return Error("unexpected response packet"); }

// Wakes a loop-side stream from the command thread. A loop that has
// stopped runs `gone` instead, so the command thread never waits for it.
// The wake keeps the stream alive while it waits with nothing in flight;
// the command drops it when it is done.
template <class Stream>
std::function<void()> waker(Client& client, std::shared_ptr<Stream> stream, std::function<void()> gone) {
  return [loop = &client.loop(), stream = std::move(stream), gone = std::move(gone)] {
    if (!loop->post([stream] { stream->pump(); })) gone();
  };
}

// Reads a remote file into the hand-off, in file order.
class DownloadStream : public std::enable_shared_from_this<DownloadStream> {
 public:
  DownloadStream(std::shared_ptr<Client> client, std::string handle, std::shared_ptr<Handoff> out)
      : client_(std::move(client)), handle_(std::move(handle)), out_(std::move(out)) {}

  void pump() {
    if (done_) return;
    if (out_->stopped()) {
      done_ = true;
      return;
    }
    const uint32_t size = client_->read_size();
    const uint32_t window = client_->in_flight();
    // Reads go out while fewer pieces wait past a gap than reads may be
    // out, too: a server that answers tiny reads out of order would
    // otherwise make a piece of every byte.
    while (!done_ && !end_ && outstanding_ < kMostRequests && in_flight_ + size <= window &&
           early_.bytes() < kHandoffBytes && early_.pieces() < kMostRequests && out_->has_room()) {
      read(next_offset_, size);
      next_offset_ += size;
    }
  }

 private:
  void read(uint64_t offset, uint32_t length) {
    ++outstanding_;
    in_flight_ += length;
    auto self = shared_from_this();
    // The data arrives straight in a block of the hand-off's.
    client_->request(
        PacketType::Read, [&](PacketWriter& body) { body.string(handle_).u64(offset).u32(length); },
        [self, offset, length](Result<Response> response) { self->answered(offset, length, std::move(response)); },
        [out = out_] { return out->spare(); });
  }

  void answered(uint64_t offset, uint32_t length, Result<Response> response) {
    --outstanding_;
    in_flight_ -= length;
    if (done_) return;
    auto answer = expect_data(std::move(response));
    if (!answer) return finish(std::move(answer).error());
    if (*answer) {
      std::string data = std::move(**answer);
      const size_t got = data.size();
      if (got > length) return finish(wrong_answer());
      if (got == 0) {
        // No data at all counts as the end of the file: asking again could
        // go on for ever.
        end_ = std::min(end_.value_or(offset), offset);
      } else {
        deliver(offset, std::move(data));
        // A short read: keep what came, ask again for the rest.
        const uint64_t next = offset + got;
        if (got < length && (!end_ || next < *end_)) read(next, static_cast<uint32_t>(length - got));
        if (done_) return;  // the read failed at once (the loop is stopping)
      }
    } else {
      end_ = std::min(end_.value_or(offset), offset);
    }
    if (end_ && outstanding_ == 0) return finish(Status());
    pump();
  }

  // Hands data over in file order; data past the end of the file (seen at
  // an earlier offset) is dropped.
  void deliver(uint64_t offset, std::string data) {
    if (end_) data.resize(offset < *end_ ? std::min<uint64_t>(data.size(), *end_ - offset) : 0);
    if (data.empty()) return;
    if (offset != delivered_) return early_.keep(offset, std::move(data));
    hand_over(std::move(data));
    while (std::optional<std::string> next = early_.take(delivered_)) hand_over(std::move(*next));
  }

  void hand_over(std::string block) {
    delivered_ += block.size();
    out_->put_bytes(std::move(block));
  }

  void finish(Status status) {
    done_ = true;
    early_.clear();
    out_->end(std::move(status));
  }

  std::shared_ptr<Client> client_;
  std::string handle_;
  std::shared_ptr<Handoff> out_;
  uint64_t next_offset_ = 0;
  uint64_t delivered_ = 0;
  std::optional<uint64_t> end_;  // the lowest offset answered with end of file
  uint64_t in_flight_ = 0;
  uint32_t outstanding_ = 0;
  EarlyPieces early_;  // data past a gap
  bool done_ = false;
};

// Sends the hand-off's WRITE packets (built by the command thread, each
// with its offset), then closes the remote file.
class UploadStream : public std::enable_shared_from_this<UploadStream> {
 public:
  using Done = std::function<void(Result<uint64_t>)>;
  UploadStream(std::shared_ptr<Client> client, std::string handle, std::shared_ptr<Handoff> in, Done done)
      : client_(std::move(client)),
        handle_(std::move(handle)),
        header_size_(write_header(handle_, 0, 0).size()),
        in_(std::move(in)),
        done_(std::move(done)) {}

  void pump() {
    if (finished_ || closing_) return;
    // What waits beyond the server's window stays in this connection's
    // queue, not ahead of other channels' data: more in flight costs only
    // memory, and keeps a server that answers in bursts busy.
    const uint32_t window = std::max<uint32_t>(client_->in_flight(), kLeastUploadInFlight);
    while (!finished_ && outstanding_ < kMostRequests && in_flight_ < window) {
      std::string packet;
      const Handoff::Took took = in_->take(packet, false);
      if (took == Handoff::Took::Nothing) break;
      if (took == Handoff::Took::Ended) {
        Status read = in_->end_status();
        if (!read) return abandon(std::move(read).error());
        input_ended_ = true;
        break;
      }
      write(std::move(packet));
    }
    if (!finished_ && input_ended_ && outstanding_ == 0) close();
  }

  // The remote side failed: the command thread stops reading.
  void fail(Error error) {
    in_->stop(error);
    abandon(std::move(error));
  }

 private:
  void write(std::string packet) {
    const auto length = static_cast<uint32_t>(packet.size() - header_size_);
    count_ += length;
    in_flight_ += length;
    ++outstanding_;
    auto self = shared_from_this();
    client_->request_built(std::move(packet), [self, length](Result<Response> response) {
      self->answered(length, std::move(response));
    });
  }

  void answered(uint32_t length, Result<Response> response) {
    --outstanding_;
    in_flight_ -= length;
    if (finished_) return;
    if (Status written = expect_written(std::move(response)); !written) return fail(std::move(written).error());
    pump();
  }

  // Every write answered: close the handle and wait for the answer.
  void close() {
    closing_ = true;
    auto self = shared_from_this();
    client_->request(
        PacketType::Close, [&](PacketWriter& body) { body.string(handle_); },
        [self](Result<Response> response) {
          Status closed = expect_status(std::move(response));
          self->finished_ = true;
          if (!closed) return self->done_(std::move(closed).error());
          self->done_(self->count_);
        });
  }

  // Gives the handle up (its close is not awaited) and answers.
  void abandon(Error error) {
    finished_ = true;
    client_->request(
        PacketType::Close, [&](PacketWriter& body) { body.string(handle_); }, [](Result<Response>) {});
    done_(std::move(error));
  }

  std::shared_ptr<Client> client_;
  std::string handle_;
  size_t header_size_;
  std::shared_ptr<Handoff> in_;
  Done done_;
  uint64_t count_ = 0;
  uint64_t in_flight_ = 0;
  uint32_t outstanding_ = 0;
  bool input_ended_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

// Fills `block` from the file: fewer bytes only at its end.
Result<size_t> read_full(int fd, std::string& block) {
  size_t filled = 0;
  while (filled < block.size()) {
    const ssize_t got = ::read(fd, block.data() + filled, block.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error(errno);
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  return filled;
}

}  // namespace

Result<uint64_t> download(ssh::SshState& state, const std::string& conn_id, const std::string& remote,
                          const std::string& local) {
  auto remote_bytes = path_bytes(remote);
  if (!remote_bytes) return std::move(remote_bytes).error();
  if (Status plain = refuse_nul("local", local); !plain) return std::move(plain).error();
  auto session = get_sftp(state, conn_id);
  if (!session) return std::move(session).error();
  auto handle = (*session)->open(*remote_bytes, kOpenRead);
  if (!handle) return std::move(handle).error();
  auto opened = open_local_destination(local);
  if (!opened) {
    (*session)->release(*handle);
    return std::move(opened).error();
  }
  const int fd = *opened;

  auto handoff = std::make_shared<Handoff>(kHandoffBytes);
  const bool started = (*session)->post([handle = *handle, handoff](Client& client) {
    auto stream = std::make_shared<DownloadStream>(client.shared_from_this(), handle, handoff);
    // The handoff is shared, not the stream: `gone` must not keep it alive.
    Handoff* ends = handoff.get();
    handoff->set_wake(waker(client, stream, [ends] { ends->end(Error(kLoopGone)); }));
    stream->pump();
  });
  if (!started) {
    ::close(fd);
    return Error(kLoopGone);
  }
  uint64_t count = 0;
  Status outcome;
  std::string block;
  while (handoff->take(block, true) == Handoff::Took::Block) {
    if (Status written = write_all(fd, block); !written) {
      handoff->stop(written.error());
      outcome = std::move(written);
      break;
    }
    count += block.size();
    handoff->recycle(std::move(block));
    block.clear();
  }
  if (outcome) outcome = handoff->end_status();
  handoff->set_wake(nullptr);
  if (::close(fd) != 0 && outcome) outcome = os_error(errno);
  (*session)->release(*handle);
  if (!outcome) return std::move(outcome).error();
  return count;
}

Result<uint64_t> upload(ssh::SshState& state, const std::string& conn_id, const std::string& local,
                        const std::string& remote) {
  if (Status plain = refuse_nul("local", local); !plain) return std::move(plain).error();
  auto remote_bytes = path_bytes(remote);
  if (!remote_bytes) return std::move(remote_bytes).error();
  auto session = get_sftp(state, conn_id);
  if (!session) return std::move(session).error();
  auto opened = open_local_source(local);
  if (!opened) return std::move(opened).error();
  const int fd = *opened;
  auto handle = (*session)->open(*remote_bytes, kOpenWrite | kOpenCreate | kOpenTruncate);
  if (!handle) {
    ::close(fd);
    return std::move(handle).error();
  }

  auto handoff = std::make_shared<Handoff>(kHandoffBytes);
  auto answer = std::make_shared<std::promise<Result<uint64_t>>>();
  auto answered = answer->get_future();
  auto sized = std::make_shared<std::promise<uint32_t>>();
  auto chunk_size = sized->get_future();
  const bool started = (*session)->post([handle = *handle, handoff, answer, sized](Client& client) {
    const uint32_t chunk = client.write_size(handle.size());
    sized->set_value(chunk);
    auto stream = std::make_shared<UploadStream>(client.shared_from_this(), handle, handoff,
                                                 [answer](Result<uint64_t> result) { answer->set_value(std::move(result)); });
    Handoff* stops = handoff.get();
    handoff->set_wake(waker(client, stream, [stops] { stops->stop(Error(kLoopGone)); }));
    if (chunk == 0) return stream->fail(Error("configured SFTP packet limit is too small for a write"));
    stream->pump();
  });
  if (!started) {
    ::close(fd);
    return Error(kLoopGone);
  }
  // The file is read here, in WRITE-sized pieces, each sent as a whole
  // packet: the loop only fills in the request id.
  const uint32_t chunk = chunk_size.get();
  Status read_status;
  std::string piece(chunk, '\0');
  for (uint64_t offset = 0; chunk > 0;) {
    auto got = read_full(fd, piece);
    if (!got) {
      read_status = std::move(got).error();
      break;
    }
    if (*got == 0) break;
    const auto length = static_cast<uint32_t>(*got);
    std::string packet = write_header(*handle, offset, length);
    packet.append(piece, 0, length);
    if (!handoff->put(std::move(packet), true)) break;  // the remote side failed
    offset += length;
    if (length < chunk) break;
  }
  handoff->end(read_status);
  ::close(fd);
  auto result = ssh::await_loop(std::move(answered), kLoopGone);
  handoff->set_wake(nullptr);
  if (!read_status) return std::move(read_status).error();
  return result;
}

}  // namespace vlm::sftp
