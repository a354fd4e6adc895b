#include "sftp/packet_stream.hpp"

#include <algorithm>

namespace vlm::sftp {
namespace {

// A DATA answer up to its data: length, type, id, data length.
constexpr size_t kDataHeader = 4 + 1 + 4 + 4;

uint32_t read_be32(const char* bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

}  // namespace

void PacketStream::feed(std::string_view bytes) {
  while (!stopped_ && !bytes.empty()) {
    if (data_ != nullptr) {
      append_data(bytes);
      continue;
    }
    if (partial_.empty()) {
      // Whole packets straight from `bytes`; only a partial one is copied
      // aside (unless it is data that goes to its buffer).
      bytes.remove_prefix(take_packets(bytes));
      if (data_ == nullptr && !stopped_) {
        partial_.assign(bytes);
        bytes = {};
      }
      continue;
    }
    // A packet begun earlier: take only the bytes it still needs.
    const size_t take = std::min(bytes_wanted(), bytes.size());
    partial_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    if (take_packets(partial_) == partial_.size()) partial_.clear();
  }
  if (stopped_) std::string().swap(partial_);
}

void PacketStream::stop() {
  // A handler may stop the stream while its body lies in partial_: feed
  // lets it go once the handler has returned.
  stopped_ = true;
  data_ = nullptr;
}

size_t PacketStream::bytes_wanted() const {
  if (partial_.size() < 4) return 4 - partial_.size();
  const size_t total = 4 + static_cast<size_t>(read_be32(partial_.data()));
  const size_t header = std::min(total, kDataHeader);
  return partial_.size() < header ? header - partial_.size() : total - partial_.size();
}

size_t PacketStream::take_packets(std::string_view bytes) {
  size_t used = 0;
  while (!stopped_ && data_ == nullptr && bytes.size() - used >= 4) {
    const uint32_t length = read_be32(bytes.data() + used);
    if (length > kMaxPacket) {
      fail("Limit exceeded: a packet of " + std::to_string(length) + " bytes (at most " + std::to_string(kMaxPacket) +
           ")");
      break;
    }
    if (length == 0) {
      fail("I/O: an empty packet");
      break;
    }
    const size_t available = bytes.size() - used - 4;
    // Only a packet that holds the whole header can stream: its header
    // bytes are never the next packet's.
    if (length >= kDataHeader - 4 && available >= kDataHeader - 4 && start_data(bytes.substr(used, kDataHeader))) {
      std::string_view rest = bytes.substr(used + kDataHeader);
      append_data(rest);  // an answer without data ends here
      used = bytes.size() - rest.size();
      continue;
    }
    if (available < length) break;
    const auto type = static_cast<PacketType>(static_cast<uint8_t>(bytes[used + 4]));
    const std::string_view body = bytes.substr(used + 5, length - 1);
    used += 4 + static_cast<size_t>(length);
    hand_on(type, body);
  }
  return used;
}

bool PacketStream::start_data(std::string_view header) {
  if (static_cast<PacketType>(static_cast<uint8_t>(header[4])) != PacketType::Data) return false;
  const uint32_t length = read_be32(header.data());
  const uint32_t data_length = read_be32(header.data() + 9);
  if (data_length != length - (kDataHeader - 4) || !handlers_.data_buffer) return false;
  const uint32_t id = read_be32(header.data() + 5);
  std::string* buffer = handlers_.data_buffer(id, data_length);
  if (buffer == nullptr) return false;
  data_ = buffer;
  data_id_ = id;
  data_left_ = data_length;
  return true;
}

void PacketStream::append_data(std::string_view& bytes) {
  const size_t take = std::min<size_t>(data_left_, bytes.size());
  data_->append(bytes.data(), take);
  data_left_ -= static_cast<uint32_t>(take);
  bytes.remove_prefix(take);
  if (data_left_ != 0) return;
  data_ = nullptr;
  handlers_.data_end(data_id_);
}

void PacketStream::hand_on(PacketType type, std::string_view body) {
  uint32_t id = kNoRequestId;
  if (type != PacketType::Version) {
    if (body.size() < 4) return fail("I/O: a packet without a request id");
    id = read_be32(body.data());
    body.remove_prefix(4);
  }
  handlers_.answer(type, id, body);
}

void PacketStream::fail(std::string text) {
  stop();
  handlers_.failed(text);
}

}  // namespace vlm::sftp
