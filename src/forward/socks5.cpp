/*
 * Parses the client's side of a SOCKS5 greeting and CONNECT request incrementally. `wanted` tells
 * the caller how many bytes complete the current field, and `feed` collects them. `take_field`
 * then moves a stage machine through version, methods, request header, address and port. Each step
 * may carry a reply to send, or a failure that leaves the stage at Failed, or done with host and
 * port set.
 */
#include "forward/socks5.hpp"

#include <sys/socket.h>
#include <unicode/utf8.h>

#include "common/c_string.hpp"
#include "forward/ip_text.hpp"

namespace vlm::forward {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kNoAuthentication = 0x00;
constexpr uint8_t kNoAcceptableMethod = 0xFF;

uint8_t byte_at(std::string_view bytes, size_t at) { return static_cast<uint8_t>(bytes[at]); }

bool is_utf8(std::string_view text) {
  for (int32_t at = 0; at < static_cast<int32_t>(text.size());) {
    UChar32 c = 0;
    // U8_NEXT advances `at` and sets c negative for an ill-formed sequence.
    U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

// field_ holds the partial field. It never exceeds field_size, because feed trims its input to
// this count.
size_t Socks5Handshake::wanted() const { return field_size() - field_.size(); }

size_t Socks5Handshake::field_size() const {
  switch (stage_) {
    case Stage::Version:
    case Stage::MethodCount:
    case Stage::DomainLength:
      return 1;
    case Stage::Methods:
    case Stage::Domain:
      // length_ comes from a single count byte, so it is 0 to 255.
      return length_;
    case Stage::Request:
    case Stage::Ipv4:
      // The request header is version, command, reserved byte and address type.
      return 4;
    case Stage::Ipv6:
      return 16;
    case Stage::Port:
      return 2;
    case Stage::Done:
    case Stage::Failed:
      return 0;
  }
  return 0;
}

Socks5Handshake::Step Socks5Handshake::fail(std::string text, std::string reply) {
  stage_ = Stage::Failed;
  Step step;
  step.reply = std::move(reply);
  step.failure = Error(std::move(text));
  return step;
}

Socks5Handshake::Step Socks5Handshake::choose_method(std::string_view methods) {
  // Only "no authentication" is accepted. A method count of 0 reaches here with an empty list and
  // is refused the same way, with reply 05 FF.
  if (methods.find(static_cast<char>(kNoAuthentication)) == std::string_view::npos) {
    return fail("SOCKS5: client requires auth", {static_cast<char>(kVersion), static_cast<char>(kNoAcceptableMethod)});
  }
  stage_ = Stage::Request;
  return Step{{static_cast<char>(kVersion), static_cast<char>(kNoAuthentication)}, std::nullopt, false};
}

Socks5Handshake::Step Socks5Handshake::feed(std::string_view bytes) {
  // Trimming to the current field means bytes of the next field are never consumed here.
  if (bytes.size() > wanted()) bytes = bytes.substr(0, wanted());
  if (field_.empty() && bytes.size() == field_size()) return take_field(bytes);  // a whole field: no copy
  field_.append(bytes);
  // In Done or Failed the field size is 0. With nothing buffered, an empty step returns instead of
  // re-entering take_field.
  if (field_.size() < field_size() || field_.empty()) return {};
  // field_ is emptied before take_field so the next field starts from nothing.
  const std::string field = std::move(field_);
  field_.clear();
  return take_field(field);
}

Socks5Handshake::Step Socks5Handshake::take_field(std::string_view field) {
  switch (stage_) {
    case Stage::Version:
      if (byte_at(field, 0) != kVersion) return fail("not SOCKS5 (ver " + std::to_string(byte_at(field, 0)) + ")");
      stage_ = Stage::MethodCount;
      return {};
    case Stage::MethodCount:
      length_ = byte_at(field, 0);
      if (length_ == 0) return choose_method({});
      stage_ = Stage::Methods;
      return {};
    case Stage::Methods:
      return choose_method(field);
    case Stage::Request: {
      const uint8_t command = byte_at(field, 1);
      // The reserved byte at index 2 is not checked.
      if (byte_at(field, 0) != kVersion || command != kConnect) {
        return fail("SOCKS5: unsupported command " + std::to_string(command));
      }
      switch (const uint8_t type = byte_at(field, 3)) {
        case 1:
          stage_ = Stage::Ipv4;
          return {};
        case 3:
          stage_ = Stage::DomainLength;
          return {};
        case 4:
          stage_ = Stage::Ipv6;
          return {};
        default:
          return fail("SOCKS5: bad atyp " + std::to_string(type));
      }
    }
    case Stage::Ipv4:
      host_ = ip_text(AF_INET, field.data());
      stage_ = Stage::Port;
      return {};
    case Stage::Ipv6:
      host_ = ip_text(AF_INET6, field.data());
      stage_ = Stage::Port;
      return {};
    case Stage::DomainLength:
      length_ = byte_at(field, 0);
      // A zero-length name skips to Port, leaving host_ as it was.
      stage_ = length_ == 0 ? Stage::Port : Stage::Domain;
      return {};
    case Stage::Domain:
      // A NUL would end the name early where the channel open reads it.
      if (!is_utf8(field) || holds_nul(field)) return fail("SOCKS5: bad domain");
      host_ = std::string(field);
      stage_ = Stage::Port;
      return {};
    case Stage::Port: {
      // Big-endian order: bytes 0x01 0xBB give 443.
      port_ = static_cast<uint16_t>(byte_at(field, 0) << 8 | byte_at(field, 1));
      stage_ = Stage::Done;
      Step step;
      step.done = true;
      return step;
    }
    case Stage::Done:
    case Stage::Failed:
      break;
  }
  return {};
}

}  // namespace vlm::forward
