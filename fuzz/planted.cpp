// Planted faults, for the test of the replay itself: an input that begins
// "check" fails a check, one that begins "overflow" reads past its buffer
// (which AddressSanitizer reports).
#include <vector>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vlm::fuzz::as_text(data, size);
  vlm::fuzz::check(!text.starts_with("check"), "the planted check");
  if (text.starts_with("overflow")) {
    const std::vector<char> copy(text.begin(), text.end());
    const volatile char* past = copy.data() + copy.size();
    static_cast<void>(*past);
  }
  return 0;
}
