/*
 * Replaces every global new and delete with malloc/free ones that can fail one chosen allocation.
 * fail_allocation_in arms a shared atomic countdown. Only allocations on threads inside a
 * CountedAllocations scope step it, and the one that finds it at 0 fails and sets failed.
 * stop_failing_allocations disarms the countdown and reports that flag.
 */
#include "support/failing_allocation.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace vlm::test {
namespace {

// Counted allocations before the failure; -1: none is to fail.
std::atomic<long long> countdown{-1};
std::atomic<bool> failed{false};
// thread_local, so nested scopes stack and allocations on threads outside a scope are not counted.
thread_local int counted_scopes = 0;

bool fails_now() {
  if (counted_scopes == 0) return false;
  // The compare-exchange loop gives each concurrent caller a distinct count, so only one
  // allocation sees 0. Example: armed with 2, the next two allocations succeed and the third
  // fails, leaving -1, which disarms.
  long long left = countdown.load();
  while (left >= 0) {
    if (countdown.compare_exchange_weak(left, left - 1)) {
      if (left > 0) return false;
      failed = true;
      return true;
    }
  }
  return false;
}

void* allocate(std::size_t size) {
  if (fails_now()) throw std::bad_alloc();
  // malloc(0) may return null, so a zero size asks for one byte.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* allocate(std::size_t size, std::align_val_t alignment) {
  if (fails_now()) throw std::bad_alloc();
  // posix_memalign needs an alignment that is a multiple of sizeof(void*), so smaller requests are
  // raised to it.
  const size_t align = std::max(static_cast<size_t>(alignment), sizeof(void*));
  void* memory = nullptr;
  if (::posix_memalign(&memory, align, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return memory;
}

template <class... A>
void* allocate_or_null(A... args) noexcept {
  try {
    return allocate(args...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void fail_allocation_in(size_t n) {
  // Cleared before arming, so a failure from an earlier run is not reported for this one.
  failed = false;
  countdown = static_cast<long long>(n);
}

bool stop_failing_allocations() {
  countdown = -1;
  return failed;
}

CountedAllocations::CountedAllocations() { ++counted_scopes; }
CountedAllocations::~CountedAllocations() { --counted_scopes; }

}  // namespace vlm::test

using vlm::test::allocate;
using vlm::test::allocate_or_null;

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, alignment);
}

// Every delete form calls free, matching both malloc and posix_memalign above; free needs no size
// or alignment.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
