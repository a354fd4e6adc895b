// Refuses every new thread for the length of a scope, as a system with no
// room left for another thread's stack does: std::thread then throws
// std::system_error (EAGAIN, "Resource temporarily unavailable") and
// pthread_create answers EAGAIN. It sets the process's default thread stack
// size beyond any address space, and puts the old default back at the end.
// Threads that already run go on; threads made with a stack size of their
// own are not refused. The whole process is affected: use it where no other
// part of the test starts threads meanwhile.
#pragma once

#include <pthread.h>

namespace vlm::test {

class NoNewThreads {
 public:
  NoNewThreads();
  ~NoNewThreads();
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  pthread_attr_t saved_;
};

}  // namespace vlm::test
