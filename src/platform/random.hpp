// Cryptographically secure random bytes from the kernel (getrandom(2)).
#pragma once

#include <cstddef>

namespace vlm::platform {

// Fills `size` bytes at `out`. Never fails: a kernel without a working
// random source cannot run this program, so that ends the process.
void fill_random(void* out, size_t size);

}  // namespace vlm::platform
