/*
 * Halts file writes, flushes stdio, then _exit(0) skips destructors and atexit handlers.
 */
#include "core/program_end.hpp"

#include <unistd.h>

#include <cstdio>

#include "common/file_io.hpp"

namespace vlm {

void end_program_now() {
  stop_file_writes();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace vlm
