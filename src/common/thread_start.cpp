/*
 * Catches std::thread's start failure and returns it as an Error value; the detached form reuses
 * start_thread, then lets the thread go.
 */
#include "common/thread_start.hpp"

#include <system_error>

#include "common/os_error.hpp"

namespace vlm {

Result<std::thread> start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& failure) {
    return os_error(failure.code().value()).context("cannot start a thread");
  }
}

Status start_detached_thread(std::function<void()> body) {
  Result<std::thread> started = start_thread(std::move(body));
  if (!started) return std::move(started).error();
  // Without detach, destroying the still-joinable thread held in `started` would call
  // std::terminate.
  started->detach();
  return {};
}

}  // namespace vlm
