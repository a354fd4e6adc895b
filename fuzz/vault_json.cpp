// The vault's own files as read from disk: vault.json (secrets plain) and
// known_hosts.json. A text that reads is written again, compact and
// indented, and each reads back equal; a refusal carries its place,
// "line L column C: ...".
//
// Input: one byte choosing the file (even: vault.json, odd:
// known_hosts.json), then the file's text.
#include "fuzz_support.hpp"
#include "vault/records_json.hpp"

using namespace vlm;
using namespace vlm::vault;

namespace {

template <class Records, class Read>
void check_round_trip(const Result<Records>& read, Read read_again) {
  if (!read) {
    fuzz::check(err(read.error()).starts_with("line "), "a refusal carries its place: " + err(read.error()));
    return;
  }
  for (const JsonForm form : {JsonForm::Compact, JsonForm::Indented}) {
    std::string text;
    serialize(*read, text, form);
    const Result<Records> again = read_again(text);
    fuzz::check(again.ok(), "written again, it reads: " + text);
    fuzz::check(*again == *read, "written again, it reads back equal: " + text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  if (input.empty()) return 0;
  if (fuzz::take_odd_byte(input)) {
    check_round_trip(deserialize_known_hosts(input), [](std::string_view text) { return deserialize_known_hosts(text); });
  } else {
    check_round_trip(deserialize_vault(input), [](std::string_view text) { return deserialize_vault(text); });
  }
  return 0;
}
