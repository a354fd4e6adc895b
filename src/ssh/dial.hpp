// Name lookup and TCP connect, bounded by a deadline and ended early by a
// cancel latch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "platform/event_latch.hpp"

namespace vlm::ssh {

struct DialResult {
  int fd = -1;            // connected, blocking, TCP_NODELAY, close-on-exec; -1 on failure
  bool timed_out = false;  // the deadline passed first
  bool cancelled = false;  // the latch was raised first
  std::string error;      // why it failed otherwise
};

// Resolves `host` (name or IP literal) and connects to the first address that
// answers, trying them in the resolver's order. A name's lookup runs on a
// helper thread so that a stuck resolver cannot outlast the deadline (no
// thread to be had: the error "cannot start a thread: {cause}"); an address
// literal is read at once. Raising `cancel` ends the lookup's wait and the
// TCP connect at once.
DialResult dial(const std::string& host, uint16_t port, std::chrono::steady_clock::time_point deadline,
                const platform::EventLatch& cancel);

}  // namespace vlm::ssh
