// The import's inputs: the other product's export file and the OpenSSH
// known_hosts lines beside it, with the fingerprints of the keys they hold.
// The export either reads or is refused with its place, "line L column C:
// ..."; every known_hosts entry has a port, the line's key type and a
// fingerprint that is empty or one of SHA-256's, the same one
// public_key_fingerprint gives for that key.
//
// Input: one byte choosing the file (even: the export, odd: known_hosts),
// then the file's text.
#include "fuzz_support.hpp"
#include "import/export_file.hpp"
#include "import/openssh_known_hosts.hpp"
#include "import/public_key.hpp"
#include "import/unicode_text.hpp"

using namespace vlm;

namespace {

void check_known_hosts(std::string_view text) {
  if (!import::is_utf8(text)) return;  // the import refuses such a file before reading its lines
  for (const vault::KnownHost& entry : import::parse_known_hosts(text)) {
    fuzz::check(entry.key.starts_with(entry.keyType + " "), "the key begins with its type");
    if (entry.fingerprint.empty()) continue;
    fuzz::check(entry.fingerprint.starts_with("SHA256:") && entry.fingerprint.size() == 7 + 43,
                "a fingerprint is SHA256: and 43 Base64 characters: " + entry.fingerprint);
    const std::string_view base64 = std::string_view(entry.key).substr(entry.keyType.size() + 1);
    fuzz::check(import::public_key_fingerprint(entry.keyType, base64) == entry.fingerprint,
                "the entry's fingerprint is its key's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  if (input.empty()) return 0;
  if (fuzz::take_odd_byte(input)) {
    check_known_hosts(input);
    return 0;
  }
  const Result<import::Export> read = import::parse_export(input);
  if (!read) fuzz::check(err(read.error()).starts_with("line "), "a refusal carries its place: " + err(read.error()));
  return 0;
}
