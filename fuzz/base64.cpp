// Base64: bytes encoded decode to the same bytes; a text it accepts encodes
// back to the same text; a text it refuses is refused with one of its texts.
#include "common/base64.hpp"
#include "fuzz_support.hpp"

using namespace vlm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  const std::string encoded = base64_encode(input);
  std::string appended = "x";
  base64_encode_append(input, appended);
  fuzz::check(appended == "x" + encoded, "base64_encode_append appends base64_encode's text");
  const Result<std::string> round = base64_decode(encoded);
  fuzz::check(round && *round == input, "what is encoded decodes to the same bytes");

  const Result<std::string> decoded = base64_decode(input);
  if (decoded) {
    fuzz::check(base64_encode(*decoded) == input, "what is accepted encodes back to the same text");
  } else {
    const std::string text = err(decoded.error());
    fuzz::check(text == "Invalid padding" ||
                    fuzz::starts_with_one_of(text, {"Invalid symbol ", "Invalid input length: ", "Invalid last symbol "}),
                "a refusal is one of the codec's texts: " + text);
  }
  return 0;
}
