// An advisory lock on a lock file, held for a scope, across processes.
//
// Two processes that change one file with a whole read, change and write
// (two windows on one vault, the window and the headless driver) take the
// same lock file's lock around that sequence, so neither writes over a change
// the other has just acknowledged. The lock is flock(2) on a descriptor of
// its own, so it also orders the threads of one process; the kernel releases
// it when the holder ends, however it ends. Only cooperating code is held
// back: the locked file itself stays open to every reader.
#pragma once

#include <filesystem>

#include "common/error.hpp"
#include "platform/unique_fd.hpp"

namespace vlm {

class FileLock {
 public:
  // Waits until the lock on `lock_file` (created 0600 when missing; its
  // directory must exist) is ours. Errors are the system's (open, flock).
  static Result<FileLock> acquire(const std::filesystem::path& lock_file);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  // Releases the lock (by closing its descriptor).
  ~FileLock() = default;

 private:
  explicit FileLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

}  // namespace vlm
