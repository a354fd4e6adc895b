#include "common/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace vlm {

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file) {
  // Close-on-exec: a program started meanwhile must not keep the lock.
  platform::UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return os_error(errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return FileLock(std::move(fd));
}

}  // namespace vlm
