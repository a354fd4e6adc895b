/*
 * Turns remote byte strings into text in two ways: valid_utf8 puts U+FFFD in place of each
 * ill-formed part, and path_text escapes ill-formed bytes and NUL as a NUL followed by two hex
 * digits, which path_bytes undoes. Both walk the input with walk_utf8, which asks
 * well_formed_length for the size of each sequence or, when there is none, for the length of the
 * ill-formed part. readable_path chains path_bytes and valid_utf8.
 */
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
  // The ill-formed part is at least the lead byte, so walk_utf8 always moves forward.
  valid_prefix = 1;
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  // Leads 0xC0, 0xC1, 0xF5 to 0xFF and the bare continuation bytes 0x80 to 0xBF all reach the
  // final else and are ill-formed alone.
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
  // For "\xE2\x82A": 0xE2 asks for three bytes, 0x82 is in range so the prefix becomes 2, and 'A'
  // is out of range; the two bytes are one ill-formed part, and 'A' then comes through valid.
  for (size_t i = 1; i < length; ++i) {
    // A sequence cut off by the end of the input is ill-formed over the bytes that were present.
    if (i >= bytes.size()) return 0;
    const uint8_t byte = at(i);
    const uint8_t from = i == 1 ? low : 0x80;
    const uint8_t to = i == 1 ? high : 0xBF;
    if (byte < from || byte > to) return 0;
    valid_prefix = i + 1;
  }
  return length;
}

constexpr char kEscape = '\0';
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Walks `bytes` in well-formed sequences and ill-formed parts.
template <class OnValid, class OnIllFormed>
void walk_utf8(std::string_view bytes, OnValid on_valid, OnIllFormed on_ill_formed) {
  while (!bytes.empty()) {
    size_t prefix = 0;
    const size_t length = well_formed_length(bytes, prefix);
    if (length > 0) {
      on_valid(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      on_ill_formed(bytes.substr(0, prefix));
      bytes.remove_prefix(prefix);
    }
  }
}

void append_escape(std::string& text, char byte) {
  const auto value = static_cast<uint8_t>(byte);
  text.push_back(kEscape);
  // The high nibble comes first: 0xFF is written as NUL, 'f', 'f'.
  text.push_back(kHexDigits[value >> 4]);
  text.push_back(kHexDigits[value & 0x0F]);
}

int hex_value(char digit) {
  const size_t at = kHexDigits.find(digit);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string valid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  walk_utf8(
      bytes, [&](std::string_view valid) { text.append(valid); },
      [&](std::string_view) { text.append(kReplacement); });
  return text;
}

std::string path_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  walk_utf8(
      bytes,
      [&](std::string_view valid) {
        // NUL is well-formed but is escaped as NUL "00", so every NUL in path text begins an
        // escape.
        if (valid.size() == 1 && valid[0] == kEscape) return append_escape(text, kEscape);
        text.append(valid);
      },
      [&](std::string_view ill_formed) {
        for (const char byte : ill_formed) append_escape(text, byte);
      });
  return text;
}

Result<std::string> path_bytes(std::string_view text) {
  if (text.find(kEscape) == std::string_view::npos) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != kEscape) {
      bytes.push_back(text[at]);
      continue;
    }
    // An escape needs two characters after the NUL, both lower-case hex; otherwise decoding stops,
    // and the shortened bytes then fail the check below.
    const int high = at + 2 < text.size() ? hex_value(text[at + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[at + 2]) : -1;
    if (low < 0) break;
    // For "x" NUL "ff" this yields "x\xFF", which path_text writes back the same; NUL "41" yields
    // "A", whose path text is plain "A", so it is refused.
    bytes.push_back(static_cast<char>((high << 4) | low));
    at += 2;
  }
  // Exactly one text names each byte string: an escape of a byte that
  // needs none, or a broken one, is no path of ours.
  if (path_text(bytes) != text) return Error("invalid remote path");
  return bytes;
}

std::string readable_path(std::string_view text) {
  auto bytes = path_bytes(text);
  // Text that is not a path text is shown as it stands, through valid_utf8.
  return valid_utf8(bytes ? *bytes : text);
}

}  // namespace vlm::sftp
