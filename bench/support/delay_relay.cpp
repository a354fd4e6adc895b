/*
 * Relays loopback TCP connections to a target port, holding back each direction by a fixed one-way
 * delay. One acceptor thread takes each client, opens a matching connection to the target and
 * starts two pump threads, one per direction. Each pump queues what it reads with a due time and
 * sends it only once that time has passed. When its input ends and its queue is empty, it
 * half-closes its output. The destructor raises the shared stop flag, joins the acceptor, shuts
 * down every socket, joins the pumps and only then closes the descriptors.
 */
#include "support/delay_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <stdexcept>
#include <string>

namespace vlm::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Answers -1 when the target refuses, so the acceptor can drop that client.
int connect_local(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Without Nagle's algorithm each piece goes out as soon as it is due instead of waiting to be
// merged with later ones; a failed setsockopt is ignored.
void no_delay(int fd) {
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// Copies `from` to `to`, each piece `delay` after it was read.
void pump(int from, int to, std::chrono::milliseconds delay, const std::atomic<bool>& stopping) {
  // `sent` counts the bytes of `bytes` already sent, so a partial send resumes where it stopped.
  struct Piece {
    Clock::time_point due;
    std::string bytes;
    size_t sent = 0;
  };
  std::deque<Piece> queue;
  std::string buffer(256 * 1024, '\0');
  bool at_end = false;
  while (!stopping) {
    const auto now = Clock::now();
    const bool due = !queue.empty() && queue.front().due <= now;
    // Once the input has ended it is no longer watched, and the output is watched for room only
    // when the front piece is due.
    pollfd watch[2] = {{from, static_cast<short>(at_end ? 0 : POLLIN), 0}, {to, static_cast<short>(due ? POLLOUT : 0), 0}};
    auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(100));
    // The default 100 ms lets the loop see `stopping` in time; when a piece is queued but not yet
    // due, the wait ends exactly at its due time, for example 30 ms.
    if (!queue.empty() && !due) wait = queue.front().due - now;
    // Splits the nanoseconds for ppoll; for example 30,000,000 ns gives {0 s, 30,000,000 ns}.
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
    // An interrupted wait just goes round again; any other failure ends the pump.
    if (::ppoll(watch, 2, &timeout, nullptr) < 0 && errno != EINTR) break;
    if (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::read(from, buffer.data(), buffer.size());
      // End of stream and read errors are treated alike: nothing more is read, and what is queued
      // still drains.
      if (got <= 0) {
        at_end = true;
      } else {
        // The due time is counted from when the bytes arrived, so every piece keeps the same
        // one-way delay however fast it was read.
        queue.push_back({Clock::now() + delay, buffer.substr(0, static_cast<size_t>(got))});
      }
    }
    // MSG_DONTWAIT stops a full socket from blocking: the piece stays queued until POLLOUT.
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. Any error other than a
    // full socket ends the pump without shutting down its output.
    while (!queue.empty() && queue.front().due <= Clock::now()) {
      Piece& front = queue.front();
      const ssize_t wrote = ::send(to, front.bytes.data() + front.sent, front.bytes.size() - front.sent,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
      if (wrote < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return;
      }
      front.sent += static_cast<size_t>(wrote);
      if (front.sent < front.bytes.size()) break;
      queue.pop_front();
    }
    // Only half the connection is closed, so the opposite pump keeps carrying the other direction
    // until its own input ends.
    if (at_end && queue.empty()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
  }
}

}  // namespace

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads into port_. The
// acceptor thread starts last, once the listener and port_ are ready; a failed bind or listen
// throws before any thread exists.
DelayRelay::DelayRelay(uint16_t target_port, std::chrono::milliseconds one_way_delay)
    : target_port_(target_port), delay_(one_way_delay) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
    throw std::runtime_error("relay: cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Joining the acceptor first stops sockets_ and pumps_ from growing. The shutdowns make each
// pump's reads end. The descriptors are closed only after every pump has joined, so no pump ever
// uses a closed or reused descriptor.
DelayRelay::~DelayRelay() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : pumps_) thread.join();
  for (const int fd : sockets_) ::close(fd);
  ::close(listener_);
}

void DelayRelay::accept_loop() {
  while (!stopping_) {
    pollfd watch{listener_, POLLIN, 0};
    // The 50 ms timeout keeps the loop checking stopping_ even when no client arrives.
    if (::poll(&watch, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = connect_local(target_port_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    no_delay(client);
    no_delay(server);
    // sockets_ and pumps_ change only under mutex_, which the destructor also takes.
    std::lock_guard lock(mutex_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    // The descriptors are copied into each thread, while delay_ and stopping_ are read through
    // `this`; that is why the destructor must join every pump before the relay goes away.
    pumps_.emplace_back([this, client, server] { pump(client, server, delay_, stopping_); });
    pumps_.emplace_back([this, client, server] { pump(server, client, delay_, stopping_); });
  }
}

}  // namespace vlm::bench
