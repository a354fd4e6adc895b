/*
 * Loopback TCP helpers for the forward tests: a server, a client connect, bounded reads, SOCKS5
 * request builders, reproducible payloads and their digest. The server's constructor binds port 0,
 * reads back the kernel's choice and starts one acceptor thread, which gives each accepted socket
 * its own handler thread. The acceptor and handlers share `open_` and `threads_` under `mutex_`.
 * The destructor stops accepting, shuts every still-open socket down so blocked handlers wake up,
 * then joins the threads. The reads poll against a single deadline, so a silent peer ends them
 * with whatever has arrived.
 */
#include "forward/tcp_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace vlm::test {
namespace {

using Clock = std::chrono::steady_clock;

// Port 0 lets the kernel pick a free port when binding.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A size of zero or less keeps the system default; setsockopt failures are ignored.
void set_buffers(int fd, int receive_buffer, int send_buffer) {
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (send_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
}

// Waits for `events` on `fd` until `deadline`; false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // The remaining time is truncated to whole milliseconds, so less than 1 ms left counts as a
  // time-out.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd watch{fd, events, 0};
  // Readiness includes hang-up and error, so the caller's next recv returns 0 or -1 and its loop
  // ends; a poll error gives false.
  return ::poll(&watch, 1, static_cast<int>(left)) > 0;
}

}  // namespace

LoopbackServer::LoopbackServer(std::function<void(int)> serve, LoopbackOptions options) : serve_(std::move(serve)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Accepted sockets inherit the buffer sizes of the listener.
  set_buffers(listener_, options.receive_buffer, options.send_buffer);
  sockaddr_in address = loopback(0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 512) != 0) {
    throw std::runtime_error("loopback server: bind/listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  // getsockname reports the port the kernel chose for port 0.
  port_ = ntohs(address.sin_port);
  // The thread starts last, once `listener_` and `port_` are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // Set before the shutdown, so the accept4 failure that the shutdown causes is taken as a stop.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before the connections are touched, so no new fd or thread can be added to `open_` or
  // `threads_` after this point.
  acceptor_.join();
  ::close(listener_);
  {
    // Shutting a connection down makes a handler blocked in recv see end of data and return. The
    // handler still owns the close.
    std::lock_guard lock(mutex_);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
}

void LoopbackServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // Retried after a 5 ms pause. Any other error ends accepting without a report.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return;
    }
    ++connections_;
    // The lock is held while the thread starts, so the handler's erase waits until the fd is in
    // `open_`.
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    threads_.emplace_back([this, fd] {
      serve_(fd);
      {
        std::lock_guard lock(mutex_);
        // The fd is erased before it is closed, so the destructor cannot shut down a number the
        // kernel has already handed to another socket.
        std::erase(open_, fd);
      }
      ::close(fd);
    });
  }
}

void echo(int fd) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // 0 is the client's end of data and negative is an error. Both end the echo with a half-close.
    if (got <= 0) break;
    if (!send_all(fd, std::string_view(buffer, static_cast<size_t>(got)))) return;
  }
  ::shutdown(fd, SHUT_WR);
}

uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

int connect_loopback(uint16_t port, int receive_buffer, int send_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  set_buffers(fd, receive_buffer, send_buffer);
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close can overwrite errno, so connect's error is restored for the caller.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would kill the test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only part of the data, so the loop resends the rest.
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string read_exact(int fd, size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buffer[64 * 1024];
  while (out.size() < count && wait_for(fd, POLLIN, deadline)) {
    // Asking for at most what is still missing leaves later bytes in the socket for the next read.
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

std::string read_to_end(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buffer[64 * 1024];
  while (wait_for(fd, POLLIN, deadline)) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

bool ends_without_data(int fd, std::chrono::milliseconds timeout) {
  // False on time-out or when a byte arrives; true on end of data (0) or an error (-1).
  if (!wait_for(fd, POLLIN, Clock::now() + timeout)) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

std::string socks5_greeting() { return std::string("\x05\x01\x00", 3); }

std::string socks5_connect_ipv4(const std::string& dotted, uint16_t port) {
  std::string request("\x05\x01\x00\x01", 4);
  in_addr address{};
  ::inet_pton(AF_INET, dotted.c_str(), &address);
  request.append(reinterpret_cast<const char*>(&address), 4);
  // Port in network order, high byte first: 8080 gives 0x1F then 0x90.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  return request;
}

std::string socks5_connect_name(const std::string& name, uint16_t port) {
  std::string request("\x05\x01\x00\x03", 4);
  request.push_back(static_cast<char>(name.size()));
  request += name;
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  return request;
}

std::string random_bytes(size_t count, uint32_t seed) {
  std::mt19937_64 generator(seed);
  std::string out(count, '\0');
  // Each 64-bit word yields 8 bytes, low byte first; a count of 10 uses 2 words and only 2 bytes
  // of the second.
  for (size_t i = 0; i < count; i += 8) {
    const uint64_t word = generator();
    for (size_t j = 0; j < 8 && i + j < count; ++j) out[i + j] = static_cast<char>(word >> (8 * j));
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  char pair[3];
  for (const unsigned char byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

std::string exchange(int fd, std::string_view payload, std::chrono::milliseconds timeout) {
  // The lambda holds a view of the caller's payload; the join before returning keeps it in use
  // only while the caller's data exists.
  std::thread writer([fd, payload] {
    send_all(fd, payload);
    ::shutdown(fd, SHUT_WR);
  });
  // Reading while the writer sends keeps both sides' buffers draining; sending first and reading
  // afterwards could stall once they fill.
  std::string received = read_to_end(fd, timeout);
  ::shutdown(fd, SHUT_RDWR);  // frees a writer stuck on a peer that stopped reading
  writer.join();
  return received;
}

}  // namespace vlm::test
