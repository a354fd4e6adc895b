#include "common/process_end.hpp"

#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vlm {

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // The check the sanitizer would run at exit(), which _exit skips.
  __lsan_do_leak_check();
#endif
  _exit(status);
}

}  // namespace vlm
