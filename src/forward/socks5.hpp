// The server side of a SOCKS version 5 handshake (RFC 1928): CONNECT only,
// without authentication.
//
// The handshake takes its bytes as they arrive, in pieces of any size but
// never more than `wanted()`, the bytes still missing from the field it
// reads; the caller reads no more than that, so the bytes a client sends
// right after its request stay on the connection and are relayed like any
// later ones. How the bytes were split changes nothing.
//
//   greeting   05, method count N, N methods   -> reply 05 00 when one of them
//                                                 is 00, else 05 FF and failure
//   request    05, 01 (CONNECT), reserved, address type, address, port
//              type 1: 4 bytes IPv4; 3: length L and L bytes of UTF-8 host
//              name without NUL; 4: 16 bytes IPv6. Port big-endian.
//
// Failures (the error's text): "not SOCKS5 (ver {})", "SOCKS5: client
// requires auth", "SOCKS5: unsupported command {}" (also for a request whose
// version is not 5), "SOCKS5: bad atyp {}", "SOCKS5: bad domain". There is
// no failure reply; the success reply (`kSuccessReply`) is the caller's to
// send once the destination is reachable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vlm::forward {

class Socks5Handshake {
 public:
  // Version 5, succeeded, reserved, IPv4, bound address 0.0.0.0, port 0.
  static constexpr std::string_view kSuccessReply{"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10};

  // What one field led to.
  struct Step {
    std::string reply;             // bytes to send to the client now
    std::optional<Error> failure;  // the handshake failed (after `reply`, if any)
    bool done = false;             // the request is complete: host() and port()
  };

  // Bytes still missing from the field being read (0 once done or failed).
  size_t wanted() const;
  // Takes the next bytes, at most wanted(): a Step of its own (empty until
  // then) when they complete a field.
  Step feed(std::string_view bytes);

  // The destination: an IPv4 address in dotted-decimal text, an IPv6
  // address in RFC 5952 text, or the host name exactly as received.
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

 private:
  enum class Stage { Version, MethodCount, Methods, Request, Ipv4, DomainLength, Domain, Ipv6, Port, Done, Failed };
  // Bytes of the field the stage reads.
  size_t field_size() const;
  Step take_field(std::string_view field);
  Step choose_method(std::string_view methods);
  Step fail(std::string text, std::string reply = {});

  Stage stage_ = Stage::Version;
  size_t length_ = 0;  // of the method list or the host name
  std::string field_;  // the part of the field read so far
  std::string host_;
  uint16_t port_ = 0;
};

}  // namespace vlm::forward
