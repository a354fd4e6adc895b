/*
 * Resolves a host and opens a TCP connection to it. Both steps stop at the deadline or as soon as
 * the cancel latch is raised. An address literal is parsed on the calling thread. A name is looked
 * up on a detached helper thread that fills a promise, and the caller waits on the future in
 * slices so it can also check the latch and the deadline. Each address is then tried in turn with
 * a non-blocking connect, polled together with the latch's fd. The first socket that connects is
 * switched back to blocking and returned.
 */
#include "ssh/dial.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <climits>
#include <future>
#include <memory>
#include <vector>

#include "common/os_error.hpp"
#include "common/thread_start.hpp"

namespace vlm::ssh {
namespace {

using Clock = std::chrono::steady_clock;

// Entry i of `addresses` goes with entry i of `lengths`. `error` is empty on success.
struct Lookup {
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
  std::string error;
  int code = 0;  // getaddrinfo's
};

// `flags` beside AI_ADDRCONFIG: AI_NUMERICHOST reads an address literal and
// answers EAI_NONAME for a name.
Lookup resolve(const std::string& host, uint16_t port, int flags) {
  Lookup result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | flags;
  addrinfo* found = nullptr;
  // The port goes in as a decimal service string. On failure nothing was allocated, so there is
  // nothing to free.
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the real cause is in errno, not in gai_strerror.
    result.error = rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc));
    result.code = rc;
    return result;
  }
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    sockaddr_storage address{};
    // Each entry is copied into a sockaddr_storage, which fits any family, so the list survives
    // freeaddrinfo.
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    result.addresses.push_back(address);
    result.lengths.push_back(entry->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return result;
}

int ms_left(Clock::time_point deadline) {
  // Rounding up keeps a sub-millisecond remainder from becoming a zero timeout. For example,
  // 1500.2 ms left gives 1501. A past deadline gives 0, so poll returns at once. The clamp keeps
  // the value within poll's int range.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// A future cannot be polled beside the latch: its wait is cut into slices.
bool await_lookup(const std::future<Lookup>& lookup, Clock::time_point deadline, const platform::EventLatch& cancel) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  while (!cancel.raised()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // A raised latch is noticed at most one slice (50 ms) after it is raised.
    if (lookup.wait_until(std::min(deadline, now + kSlice)) == std::future_status::ready) return true;
  }
  return false;
}

}  // namespace

DialResult dial(const std::string& host, uint16_t port, Clock::time_point deadline, const platform::EventLatch& cancel) {
  DialResult result;
  // EAI_NONAME from the numeric-only try means `host` is a name. Any other error falls through to
  // the error check below.
  Lookup lookup = resolve(host, port, AI_NUMERICHOST);
  if (lookup.code == EAI_NONAME) {
    // A name: the helper thread owns its promise; if the deadline passes it
    // finishes alone and its answer is dropped.
    auto promise = std::make_shared<std::promise<Lookup>>();
    auto future = promise->get_future();
    if (Status started = start_detached_thread([promise, host, port] { promise->set_value(resolve(host, port, 0)); });
        !started) {
      result.error = err(started.error());
      return result;
    }
    if (!await_lookup(future, deadline, cancel)) {
      // When both the latch and the deadline have fired, cancellation is reported.
      result.cancelled = cancel.raised();
      result.timed_out = !result.cancelled;
      return result;
    }
    lookup = future.get();
  }
  if (!lookup.error.empty()) {
    result.error = lookup.error;
    return result;
  }

  // This message is returned when the resolver gave no addresses at all.
  std::string last_error = "no address found";
  for (size_t i = 0; i < lookup.addresses.size(); ++i) {
    if (cancel.raised()) {
      result.cancelled = true;
      return result;
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&lookup.addresses[i]);
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last_error = os_error_text(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, address, lookup.lengths[i]) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        // POLLOUT fires when the connect completes, whether it succeeded or failed. Any event on
        // the latch means cancellation.
        pollfd watch[2] = {{fd, POLLOUT, 0}, {cancel.fd(), POLLIN, 0}};
        int ready = 0;
        do {
          ready = ::poll(watch, 2, ms_left(deadline));
        } while (ready < 0 && errno == EINTR);
        // Zero ready fds means the deadline passed. Latch activity counts as cancellation even if
        // the socket became ready in the same poll.
        if (ready == 0 || watch[1].revents != 0) {
          ::close(fd);
          result.cancelled = watch[1].revents != 0;
          result.timed_out = !result.cancelled;
          return result;
        }
        // SO_ERROR holds the connect's outcome, and 0 means connected.
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      }
    }
    if (error != 0) {
      last_error = os_error_text(error);
      ::close(fd);
      // A failed address only leads to the next one while time remains.
      if (Clock::now() >= deadline) {
        result.timed_out = true;
        return result;
      }
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    result.fd = fd;
    return result;
  }
  result.error = last_error;
  return result;
}

}  // namespace vlm::ssh
