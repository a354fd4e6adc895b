// A one-way signal between threads that a waiter can poll(2) beside its own
// descriptors: an eventfd that is written once and never read, so it stays
// readable for every poll after it was raised. `raised` spares busy paths a
// poll. Any thread may raise it, any number of times.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/unique_fd.hpp"

namespace vlm::platform {

class EventLatch {
 public:
  // A new latch, or null when the system gives no eventfd (errno says why).
  static std::shared_ptr<EventLatch> make() {
    UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event) return nullptr;
    return std::make_shared<EventLatch>(std::move(event));
  }

  explicit EventLatch(UniqueFd event) : event_(std::move(event)) {}

  void raise() {
    raised_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    // Cannot fail short of a counter overflow, which no number of raises
    // in a process's life reaches.
    [[maybe_unused]] const ssize_t written = ::write(event_.get(), &one, sizeof one);
  }
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Readable (POLLIN) once raised.
  int fd() const { return event_.get(); }

 private:
  UniqueFd event_;
  std::atomic<bool> raised_{false};
};

}  // namespace vlm::platform
