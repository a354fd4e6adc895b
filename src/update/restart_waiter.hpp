// The helper that starts the new version once this process has ended:
//
//   /bin/sh -c 'if read -r _; then exit 0; fi; exec "$1" </dev/null' brenvik-upd-{pid} {exe}
//
// started in a session of its own, its output on /dev/null, signals at their
// defaults, no descriptor of ours but its input (platform/spawn.hpp). Its
// input is a pipe whose write end only this process holds (close-on-exec,
// so no program we start inherits it). When this process ends, however it
// ends, the kernel closes that end: the read meets the end of input and the
// shell becomes the executable, with no arguments and our environment. A
// line written before then makes it give up instead (cancel).
//
// Waiting on the pipe rather than on our process id, a later process that
// reuses the id cannot hold it back; and the executable's path is an
// argument, never part of the script's text, so no character in it can run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <utility>

#include "common/error.hpp"
#include "platform/unique_fd.hpp"

namespace vlm::update {

class RestartWaiter {
 public:
  // Fails with the system's error text when it cannot be started.
  static Result<RestartWaiter> start(const std::filesystem::path& exe);

  RestartWaiter(RestartWaiter&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), line_(std::move(other.line_)) {}
  RestartWaiter& operator=(RestartWaiter&&) = delete;
  // Cancels a waiter that was not released.
  ~RestartWaiter() { cancel(); }

  // The waiter ends without starting anything, and is reaped. Idempotent.
  void cancel();

  // Leaves it waiting for this process's end: the write end stays open
  // until then.
  void release() &&;

  pid_t pid() const { return pid_; }

 private:
  RestartWaiter(pid_t pid, platform::UniqueFd line) : pid_(pid), line_(std::move(line)) {}

  pid_t pid_ = -1;
  platform::UniqueFd line_;  // the pipe's write end
};

}  // namespace vlm::update
