/*
 * Encodes and decodes standard base64. Encoding writes four symbols for every three bytes straight
 * into the grown output and pads the last group. Decoding maps each byte through a 256-entry table
 * built at compile time and decodes every full quad but the last in a fast loop. It then checks
 * the last quad's symbols, padding and unused bits before appending its one to three bytes.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace vlm {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  // Every byte outside the alphabet maps to kInvalid, so one table lookup both decodes and
  // rejects.
  for (auto& entry : table) entry = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

Error invalid_symbol(size_t offset, uint8_t byte) {
  return Error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

void base64_encode_append(std::string_view bytes, std::string& out) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  const size_t start = out.size();
  // Each started group of three bytes takes four symbols: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.resize(start + (n + 2) / 3 * 4);
  char* dst = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *dst++ = kAlphabet[(v >> 18) & 63];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = kAlphabet[(v >> 6) & 63];
    *dst++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    *dst++ = kAlphabet[(v >> 18) & 63];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = kPad;
    *dst++ = kPad;
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    *dst++ = kAlphabet[(v >> 18) & 63];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = kAlphabet[(v >> 6) & 63];
    *dst++ = kPad;
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(bytes, out);
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  if (n == 0) return std::string();

  // Every quad but the last is decoded here; the last one (1 to 4 symbols)
  // carries the padding and length rules below.
  const size_t body_len = n % 4 == 0 ? n - 4 : n - n % 4;
  // With body_len as computed, n = 8 leaves a last quad of four symbols and n = 6 one of two, so
  // the tail loop always sees 1 to 4 symbols.
  std::string out;
  out.reserve(body_len / 4 * 3 + 3);  // the last quad's bytes too
  out.resize(body_len / 4 * 3);
  char* dst = out.data();
  for (size_t i = 0; i < body_len; i += 4) {
    const uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    // Valid morsels are below 64; kInvalid has the top bit set.
    if (((a | b | c | d) & 0x80) != 0) {
      // Finds the first bad symbol of the quad to report its offset; one exists because a top bit
      // was set, so the loop ends.
      for (size_t k = 0;; ++k) {
        if (kDecode[in[i + k]] == kInvalid) return invalid_symbol(i + k, in[i + k]);
      }
    }
    const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    *dst++ = static_cast<char>(v >> 16);
    *dst++ = static_cast<char>(v >> 8);
    *dst++ = static_cast<char>(v);
  }

  size_t morsels = 0;
  size_t padding = 0;
  size_t first_padding = 0;
  uint8_t last_symbol = 0;
  uint32_t bits = 0;
  for (size_t k = 0; body_len + k < n; ++k) {
    const uint8_t byte = in[body_len + k];
    if (byte == kPad) {
      // Padding may only follow two or three symbols of the quad.
      if (k < 2) return invalid_symbol(body_len + (padding > 0 ? first_padding : k), byte);
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // A symbol after padding: the padding was misplaced.
    if (padding > 0) return invalid_symbol(body_len + first_padding, kPad);
    const uint8_t morsel = kDecode[byte];
    if (morsel == kInvalid) return invalid_symbol(body_len + k, byte);
    last_symbol = byte;
    bits = (bits << 6) | morsel;
    ++morsels;
  }
  // Only a lone symbol gets here, because a pad in the first two places already failed above.
  if (morsels < 2) return Error("Invalid input length: " + std::to_string(body_len + morsels));
  if ((padding + morsels) % 4 != 0) return Error("Invalid padding");

  // Two symbols give one byte with four unused bits, three give two bytes with two, and four give
  // three bytes with none.
  const size_t tail_bytes = morsels * 6 / 8;
  const size_t unused_bits = morsels * 6 - tail_bytes * 8;
  if ((bits & ((1u << unused_bits) - 1)) != 0) {
    return Error("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                 std::to_string(body_len + morsels - 1) + ".");
  }
  bits >>= unused_bits;
  // Bytes go out most significant first: for three symbols, bits holds 16 bits after the shift,
  // high byte then low.
  for (size_t b = tail_bytes; b-- > 0;) out.push_back(static_cast<char>(bits >> (8 * b)));
  return out;
}

}  // namespace vlm
