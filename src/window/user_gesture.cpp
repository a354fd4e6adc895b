/*
 * take() clears the arm before judging it, so every call disarms, passing or not.
 */
#include "window/user_gesture.hpp"

namespace vlm::window {

bool UserGesture::take(Clock::time_point now) {
  const std::optional<Clock::time_point> armed_at = armed_at_;
  armed_at_.reset();
  return armed_at && *armed_at <= now && now - *armed_at <= kLifetime;
}

}  // namespace vlm::window
