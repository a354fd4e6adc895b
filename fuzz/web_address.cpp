// The addresses handed to the system's browser: an accepted one is the text
// as given, an http or https address with a host and no blank or control
// character, and is accepted again; a refusal is one of the three texts.
#include <algorithm>
#include <cctype>

#include "fuzz_support.hpp"
#include "window/web_address.hpp"

using namespace vlm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const Result<std::string> address = window::web_address(text);
  if (!address) {
    fuzz::check(fuzz::one_of(err(address.error()), {"only http and https addresses are opened",
                                                     "the address holds blanks or control characters",
                                                     "the address has no host"}),
                "a refusal is one of the three texts: " + err(address.error()));
    return 0;
  }
  fuzz::check(*address == text, "the address is handed on as given");
  std::string lower(text.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  fuzz::check(lower.starts_with("http://") || lower == "https://", "only http and https");
  fuzz::check(std::none_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }),
              "no blank or control character");
  const Result<std::string> again = window::web_address(*address);
  fuzz::check(again && *again == *address, "an accepted address is accepted again");
  return 0;
}
