/*
 * Fills the buffer from getrandom, looping because a call may return fewer bytes than asked or be
 * interrupted; any other failure prints the error and aborts.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vlm::platform {

void fill_random(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t got = getrandom(bytes, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    bytes += got;
    size -= static_cast<size_t>(got);
  }
}

}  // namespace vlm::platform
