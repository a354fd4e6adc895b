// The protected storage's values (the account token) as stored: a value
// that reveals is protected again and reveals to the same text; a refusal is
// one of the texts the protection gives. The key is fixed_codec.hpp's, so
// the corpus may hold values that reveal.
//
// Input: one byte N, then N bytes of the storage key, then the stored text.
#include "fixed_codec.hpp"

using namespace vlm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::fixed_codec();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  if (input.empty()) return 0;
  const size_t name_size = std::min<size_t>(static_cast<uint8_t>(input[0]), input.size() - 1);
  const std::string_view name = input.substr(1, name_size);
  const std::string_view stored = input.substr(1 + name_size);

  const Result<std::string> revealed = fuzz::fixed_codec().reveal(name, stored);
  if (revealed) {
    const Result<std::string> again = fuzz::fixed_codec().protect(name, *revealed);
    fuzz::check(again.ok(), "a revealed value is protected again");
    const Result<std::string> round = fuzz::fixed_codec().reveal(name, *again);
    fuzz::check(round && *round == *revealed, "protected again, it reveals to the same text");
    return 0;
  }
  const std::string text = err(revealed.error());
  const std::string label = "cannot reveal `storage:" + std::string(name) + "`: ";
  const bool known =
      text == "the stored value is not in the protected form" ||
      (text.starts_with(label) &&
       fuzz::starts_with_one_of(std::string_view(text).substr(label.size()),
                                {"it is protected with `", "it was protected with the key ", "the protected data is damaged"}));
  fuzz::check(known, "a refusal is one of the protection's texts: " + text);
  return 0;
}
