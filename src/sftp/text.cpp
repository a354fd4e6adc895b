#include "sftp/text.hpp"

#include <cstdint>

namespace vlm::sftp {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes of a well-formed sequence start at `bytes` (0 when none):
// the longest valid prefix is the part to replace otherwise.
size_t well_formed_length(std::string_view bytes, size_t& valid_prefix) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = at(0);
  valid_prefix = 1;
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return 0;
    const uint8_t byte = at(i);
    const uint8_t from = i == 1 ? low : 0x80;
    const uint8_t to = i == 1 ? high : 0xBF;
    if (byte < from || byte > to) return 0;
    valid_prefix = i + 1;
  }
  return length;
}

}  // namespace

std::string valid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t prefix = 0;
    const size_t length = well_formed_length(bytes, prefix);
    if (length > 0) {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      text.append(kReplacement);
      bytes.remove_prefix(prefix);
    }
  }
  return text;
}

}  // namespace vlm::sftp
