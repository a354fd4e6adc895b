/*
 * Escapes text into JSON strings and lays out JSON values. append_json_string copies runs of plain
 * bytes with one append each and escapes or replaces only the bytes between runs. JsonWriter keeps
 * the nesting depth and a stack of per-container "nothing written yet" flags, so next_item and
 * close know where commas and line breaks go. Each open must be matched by its close, and key or
 * element must come before each value inside a container.
 */
#include "vault/json_write.hpp"

namespace vlm::vault {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the UTF-8 sequence that starts at `at`, or 0 if none does
// (overlong forms, surrogates and values above U+10FFFF are not UTF-8).
size_t utf8_sequence_length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length;
  // The narrowed second-byte ranges reject overlong forms (E0 needs A0 or more, F0 needs 90 or
  // more), surrogates (ED at most 9F) and values past U+10FFFF (F4 at most 8F); leads C0, C1, F5
  // and up, and stray continuation bytes reach the else branch.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not UTF-8, so its bytes are replaced one at a
  // time.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run_start = 0;  // bytes from here on are copied as they are
  size_t i = 0;
  // Writes the pending run of unchanged bytes; it must run before any escape or replacement is
  // appended, or the order of the output would break.
  const auto flush = [&] { out.append(text.substr(run_start, i - run_start)); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const size_t length = utf8_sequence_length(text, i); length > 0) {
        i += length;
        continue;
      }
      flush();
      out += kReplacement;
      // Only the bad lead byte is replaced; the bytes after it are examined afresh, so "\xE2\x28"
      // becomes U+FFFD followed by "(".
      run_start = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
    run_start = ++i;
  }
  flush();
  out += '"';
}

void JsonWriter::key(std::string_view name) {
  next_item();
  append_json_string(out_, name);
  out_ += indented_ ? ": " : ":";
}

void JsonWriter::open(char bracket) {
  out_ += bracket;
  ++depth_;
  empty_.push_back(true);
}

void JsonWriter::close(char bracket) {
  // Depth drops before the line break, so the closing bracket lines up with its parent: indented,
  // {"a": 1} becomes "{", then "  \"a\": 1", then "}".
  --depth_;
  const bool was_empty = empty_.back();
  empty_.pop_back();
  // A container with no items gets no line break and stays "{}" or "[]".
  if (!was_empty) line_break();
  out_ += bracket;
}

void JsonWriter::next_item() {
  // A comma goes before every item except the first one in its container.
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  line_break();
}

void JsonWriter::line_break() {
  if (!indented_) return;
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

}  // namespace vlm::vault
