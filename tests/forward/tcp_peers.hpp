// Plain TCP peers on loopback for the forward tests and benchmarks: a
// server that runs one handler thread per connection, a client connect, and
// the SOCKS5 client side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vlm::test {

// A TCP server on 127.0.0.1 at a free port. Each accepted connection (a
// blocking socket) goes to `serve` on its own thread; the socket is closed
// after `serve` returns. The destructor stops accepting, shuts every open
// connection down and joins the threads.
struct LoopbackOptions {
  int receive_buffer = 0;  // SO_RCVBUF of accepted sockets (0: the system's)
  int send_buffer = 0;     // SO_SNDBUF
};

class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve, LoopbackOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();

  std::function<void(int)> serve_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Echoes until the client's end of data, then ends its own.
void echo(int fd);

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
uint16_t closed_port();

// A blocking TCP connection to 127.0.0.1:port, or -1 with errno.
int connect_loopback(uint16_t port, int receive_buffer = 0, int send_buffer = 0);

bool send_all(int fd, std::string_view bytes);
// Reads until `count` bytes, the end of data or the time-out.
std::string read_exact(int fd, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Reads until the end of data (or the time-out, or an error).
std::string read_to_end(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// True when the peer ended the connection (end of data or reset) within
// the time-out, without sending anything more.
bool ends_without_data(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// SOCKS5 client messages: the greeting offering "no authentication", and a
// CONNECT request for an IPv4 address or a host name.
std::string socks5_greeting();
std::string socks5_connect_ipv4(const std::string& dotted, uint16_t port);
std::string socks5_connect_name(const std::string& name, uint16_t port);
constexpr std::string_view kSocks5Choice{"\x05\x00", 2};
constexpr std::string_view kSocks5Success{"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10};

// Random bytes (fixed seed: reproducible) and their SHA-256 in hex.
std::string random_bytes(size_t count, uint32_t seed);
std::string sha256_hex(std::string_view bytes);

// Sends `payload` on `fd` from a helper thread while reading here until the
// end of data; half-closes after sending. Returns what was read.
std::string exchange(int fd, std::string_view payload, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace vlm::test
