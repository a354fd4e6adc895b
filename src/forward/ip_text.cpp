/*
 * Turns raw IPv4 and IPv6 addresses, and socket addresses, into text and a host-order port with
 * inet_ntop. Other families and conversion failures give empty results.
 */
#include "forward/ip_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vlm::forward {

std::string ip_text(int family, const void* address) {
  // INET6_ADDRSTRLEN fits the longest IPv6 text, and so any IPv4 text as well.
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, address, text, sizeof text) == nullptr) return {};
  return text;
}

Endpoint endpoint_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    // ntohs turns the network-order port into its value: bytes 0x1F 0x90 give 8080.
    return {ip_text(AF_INET, &v4.sin_addr), ntohs(v4.sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return {ip_text(AF_INET6, &v6.sin6_addr), ntohs(v6.sin6_port)};
  }
  return {};
}

}  // namespace vlm::forward
