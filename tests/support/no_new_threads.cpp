/*
 * Saves the process's default pthread attributes, installs a default stack size that no mapping
 * can satisfy, and puts the saved default back on destruction.
 */
#include "support/no_new_threads.hpp"

#include <cstdint>
#include <stdexcept>

namespace vlm::test {

NoNewThreads::NoNewThreads() {
  if (pthread_getattr_default_np(&saved_) != 0) throw std::runtime_error("pthread_getattr_default_np failed");
  pthread_attr_t unsatisfiable;
  pthread_attr_init(&unsatisfiable);
  // 1 PiB: more than a process can map (the user address space is 128 TiB).
  const bool refused = pthread_attr_setstacksize(&unsatisfiable, size_t{1} << 50) == 0 &&
                       pthread_setattr_default_np(&unsatisfiable) == 0;
  pthread_attr_destroy(&unsatisfiable);
  // The destructor never runs for a constructor that throws, so the saved attributes are destroyed
  // here.
  if (!refused) {
    pthread_attr_destroy(&saved_);
    throw std::runtime_error("cannot set the default thread stack size");
  }
}

NoNewThreads::~NoNewThreads() {
  pthread_setattr_default_np(&saved_);
  pthread_attr_destroy(&saved_);
}

}  // namespace vlm::test
