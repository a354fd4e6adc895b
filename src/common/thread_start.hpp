// Starting a thread, with the system's refusal as a value.
//
// std::thread throws std::system_error when the system gives no further
// thread (a limit on threads, or no address space left for its stack:
// EAGAIN), and a throw that nobody catches ends the process. These answer an
// Error instead, "cannot start a thread: {the system's text}", and `body`
// never runs then.
#pragma once

#include <functional>
#include <thread>

#include "common/error.hpp"

namespace vlm {

Result<std::thread> start_thread(std::function<void()> body);

// The same, detached.
Status start_detached_thread(std::function<void()> body);

}  // namespace vlm
