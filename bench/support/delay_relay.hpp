// A TCP relay on 127.0.0.1 that delays every byte by a fixed time in each
// direction, in place of a network emulator: a relay with 10 ms each way
// gives its clients a 20 ms round trip to the target. It reads as fast as
// bytes come (what is in flight waits in its queue, as on a long link) and
// writes each piece once its time has come. Any number of connections, two
// threads each; the listener runs until the relay is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vlm::bench {

class DelayRelay {
 public:
  DelayRelay(uint16_t target_port, std::chrono::milliseconds one_way_delay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  uint16_t port() const { return port_; }

 private:
  void accept_loop();

  uint16_t target_port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
  std::vector<int> sockets_;
};

}  // namespace vlm::bench
