/*
 * Opens a forward's listening socket. resolve turns the address into a list of candidates, and
 * bind_first tries them in order through bind_one until one socket binds and listens.
 * bind_listener then adds the "bind {address}:{port}" context to any failure. It reads the port
 * back with getsockname, because a request for port 0 leaves the choice of port to the system.
 */
#include "forward/bind.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "common/os_error.hpp"

namespace vlm::forward {
namespace {

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

Result<AddressList> resolve(const std::string& address, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An IP literal needs no lookup; anything else goes to the resolver.
  hints.ai_flags = AI_NUMERICHOST;
  int rc = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  // The first attempt uses AI_NUMERICHOST, so an IP literal is taken without a lookup; EAI_NONAME
  // means it was not a literal, and the retry goes to the resolver.
  if (rc == EAI_NONAME) {
    hints.ai_flags &= ~AI_NUMERICHOST;
    rc = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  }
  // With EAI_SYSTEM the cause is in errno, so its text comes from errno instead of gai_strerror.
  if (rc != 0) return Error(rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc)));
  return AddressList(found, &::freeaddrinfo);
}

Result<platform::UniqueFd> bind_one(const addrinfo& entry) {
  platform::UniqueFd fd(::socket(entry.ai_family, entry.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry.ai_protocol));
  if (!fd) return os_error(errno);
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), entry.ai_addr, entry.ai_addrlen) != 0) return os_error(errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return os_error(errno);
  return fd;
}

Result<platform::UniqueFd> bind_first(const std::string& address, uint16_t port) {
  auto resolved = resolve(address, port);
  if (!resolved) return std::move(resolved).error();
  std::optional<Error> last;
  for (const addrinfo* entry = resolved->get(); entry != nullptr; entry = entry->ai_next) {
    auto bound = bind_one(*entry);
    if (bound) return bound;
    // Each failure replaces the one before it, so the last address's error is returned.
    last = std::move(bound).error();
  }
  if (last) return std::move(*last);
  return Error("could not resolve to any address");
}

}  // namespace

Result<BoundListener> bind_listener(const std::string& address, uint16_t port) {
  auto fd = bind_first(address, port).context("bind " + address + ":" + std::to_string(port));
  if (!fd) return std::move(fd).error();
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return os_error(errno);
  // The address family picks sockaddr_in6 or sockaddr_in. ntohs converts the port from network
  // byte order, so a rule asking for 0 reports the port the system actually chose.
  const uint16_t bound = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port)
                                                     : ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  return BoundListener{std::move(*fd), bound};
}

}  // namespace vlm::forward
