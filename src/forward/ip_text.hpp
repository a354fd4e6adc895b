// Text of IP addresses as forwards report and request them.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace vlm::forward {

// `family` AF_INET (4 bytes at `address`, dotted decimal) or AF_INET6 (16
// bytes, RFC 5952 text: lower-case, the longest run of zero groups as "::").
std::string ip_text(int family, const void* address);

// The IP address (without scope) and port of a socket address.
struct Endpoint {
  std::string ip;
  uint16_t port = 0;
};
Endpoint endpoint_of(const sockaddr_storage& address);

}  // namespace vlm::forward
