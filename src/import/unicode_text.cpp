#include "import/unicode_text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace vlm::import {
namespace {

constexpr size_t kMaxSequence = 4;  // bytes of the longest UTF-8 sequence

// The code point that begins at `at` (negative when ill-formed); `next` is
// set past it. Only a window of one sequence is handed to ICU, so texts of
// any length are fine.
UChar32 decode_at(std::string_view text, size_t at, size_t& next) {
  const size_t window = std::min(text.size() - at, kMaxSequence);
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(text.data() + at, i, static_cast<int32_t>(window), c);
  next = at + static_cast<size_t>(i);
  return c;
}

// The code point that ends just before `end`; `start` is set to its first byte.
UChar32 decode_before(std::string_view text, size_t end, size_t& start) {
  const size_t window = std::min(end, kMaxSequence);
  const char* base = text.data() + (end - window);
  int32_t i = static_cast<int32_t>(window);
  UChar32 c = 0;
  U8_PREV(base, 0, i, c);
  start = end - window + static_cast<size_t>(i);
  return c;
}

bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

bool is_utf8(std::string_view text) {
  for (size_t at = 0, next = 0; at < text.size(); at = next) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      next = at + 1;
    } else if (decode_at(text, at, next) < 0) {
      return false;
    }
  }
  return true;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  // Fails only on text that is not UTF-8 or when memory runs out.
  return U_SUCCESS(status) ? out : std::string(text);
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  for (size_t next = 0; begin < text.size() && is_white_space(decode_at(text, begin, next));) begin = next;
  size_t end = text.size();
  for (size_t start = 0; end > begin && is_white_space(decode_before(text, end, start));) end = start;
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t field_start = 0;
  bool in_field = false;
  for (size_t at = 0, next = 0; at < text.size(); at = next) {
    const bool space = is_white_space(decode_at(text, at, next));
    if (space && in_field) fields.push_back(text.substr(field_start, at - field_start));
    if (!space && !in_field) field_start = at;
    in_field = !space;
  }
  if (in_field) fields.push_back(text.substr(field_start));
  return fields;
}

}  // namespace vlm::import
