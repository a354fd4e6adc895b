// Allocation failures on demand, for tests of what running out of memory
// does. A test program that links this (the object library
// vlm_failing_allocation) has the global operator new and delete, in every
// form, replaced by ones on malloc and free; one of the allocations made
// within counted scopes can then be made to fail, as on a system out of
// memory: std::bad_alloc (nullptr from the nothrow forms).
//
// Only counted scopes count, so that a test can aim at the code it names and
// leave out what would end the process whatever that code does (a
// destructor that allocates, as nlohmann-json's do). Walking `n` from 0 up
// until a run ends without the failure tries each allocation in turn.
#pragma once

#include <cstddef>

namespace vlm::test {

// The `n`th allocation (0: the next) made within a counted scope, on any
// thread, fails, once; later ones succeed again.
void fail_allocation_in(size_t n);

// Disarms the failure; true when it happened.
bool stop_failing_allocations();

// Counts the allocations of this thread while it lives.
class CountedAllocations {
 public:
  CountedAllocations();
  ~CountedAllocations();
  CountedAllocations(const CountedAllocations&) = delete;
  CountedAllocations& operator=(const CountedAllocations&) = delete;
};

}  // namespace vlm::test
