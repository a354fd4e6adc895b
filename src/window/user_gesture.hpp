// Whether the page may read a clipboard now. The web view's own clipboard
// read answers only while the page handles the user's input; the window's
// clipboard reads (clipboard.hpp) keep to the same rule through this gate.
// Each mouse button pressed or released and each key pressed on the web view
// arms it; a read takes it, and passes when it was armed no longer than
// kLifetime ago. So one input lets one read through, and a page left to
// itself (a timer, a message from the host) reads nothing.
//
// Threads: one (the window's main thread).
#pragma once

#include <chrono>
#include <optional>

namespace vlm::window {

class UserGesture {
 public:
  using Clock = std::chrono::steady_clock;
  // Long enough for a loaded machine to get from the click to the read.
  static constexpr Clock::duration kLifetime = std::chrono::seconds(5);

  void noted(Clock::time_point at) { armed_at_ = at; }

  // True when armed within kLifetime before `now`; disarms either way.
  bool take(Clock::time_point now);

 private:
  std::optional<Clock::time_point> armed_at_;
};

}  // namespace vlm::window
