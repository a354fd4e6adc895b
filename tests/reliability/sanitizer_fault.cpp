// vlm-sanitizer-fault: plants one fault for the sanitizer build it was built
// in, so that a test sees the sanitizer report it.
//   leak     loses an allocation, then ends as the front ends do
//            (end_process), whose leak check must report it
//   race     two threads write one variable without synchronisation
//   none     ends as the front ends do, with nothing to report
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/process_end.hpp"

namespace {

int shared_counter = 0;

void increment() {
  for (int i = 0; i < 1000; ++i) shared_counter = shared_counter + 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* fault = argc > 1 ? argv[1] : "none";
  if (std::strcmp(fault, "leak") == 0) {
    auto* lost = new char[4096];
    std::memset(lost, 1, 4096);
    lost = nullptr;
    static_cast<void>(lost);
  } else if (std::strcmp(fault, "race") == 0) {
    std::thread first(increment);
    std::thread second(increment);
    first.join();
    second.join();
    std::printf("%d\n", shared_counter);
  }
  vlm::end_process(0);
}
