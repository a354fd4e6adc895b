#include "sftp/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace vlm::sftp {
namespace {

Error not_regular(const std::string& path) { return Error("not a regular file").context(path); }

// Opens `path` with `flags` (O_NONBLOCK added) when it is a regular file or,
// with O_CREAT, missing.
Result<int> open_regular(const std::string& path, int flags) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return not_regular(path);
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return os_error(errno);
  }
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  // The path may have been swapped for something else since the stat.
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return os_error(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return not_regular(path);
  }
  return fd;
}

}  // namespace

Result<int> open_local_source(const std::string& path) { return open_regular(path, O_RDONLY); }

Result<int> open_local_destination(const std::string& path) {
  // Emptied only once it is known to be a regular file.
  auto fd = open_regular(path, O_WRONLY | O_CREAT);
  if (!fd) return fd;
  if (::ftruncate(*fd, 0) != 0) {
    const int error = errno;
    ::close(*fd);
    return os_error(error);
  }
  return fd;
}

}  // namespace vlm::sftp
