#include "import/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/os_error.hpp"
#include "import/unicode_text.hpp"

namespace vlm::import {
namespace {

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

Error too_large(size_t max_mib) { return Error("larger than " + std::to_string(max_mib) + " MiB"); }

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path, size_t max_mib) {
  const size_t max_bytes = max_mib << 20;
  // Devices are not even opened: opening one can have effects of its own.
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) return Error("not a regular file");

  FdGuard guard{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (guard.fd < 0) return os_error(errno);
  // The path may have been swapped for something else since the stat.
  if (::fstat(guard.fd, &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) return Error("not a regular file");
  if (static_cast<uintmax_t>(info.st_size) > max_bytes) return too_large(max_mib);

  std::string content(static_cast<size_t>(info.st_size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > max_bytes) return too_large(max_mib);
      content.resize(std::min(content.size() * 2, max_bytes + 1));
    }
    const ssize_t got = ::read(guard.fd, content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  content.resize(filled);
  if (!is_utf8(content)) return Error("not UTF-8 text");
  return content;
}

}  // namespace vlm::import
