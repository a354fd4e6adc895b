/*
 * Parses version texts into three numbers and orders them: semver strips any leading "v"
 * characters and reads three dot-separated pieces through read_number, and is_newer compares the
 * parsed versions, falling back to comparing the raw texts when either one does not parse.
 */
#include "update/version.hpp"

#include <limits>

namespace vlm::update {
namespace {

// Digits accumulate in 64 bits and are checked after each one, so "4294967296" fails on its last
// digit instead of wrapping; a lone "+" is empty once stripped and fails too.
std::optional<uint32_t> read_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<Version> semver(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  Version version;
  uint32_t* const numbers[] = {&version.major, &version.minor, &version.patch};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    // The first two pieces must each be followed by a further one.
    if (dot == std::string_view::npos && i < 2) return std::nullopt;
    const auto number = read_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *numbers[i] = *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

bool is_newer(std::string_view current, std::string_view offered) {
  const auto have = semver(current);
  const auto offer = semver(offered);
  if (have && offer) return *offer > *have;
  // Texts that do not both parse count as newer whenever they differ, so is_newer("1.0", "1.0.0")
  // is true and two equal unparsable texts give false.
  return current != offered;
}

}  // namespace vlm::update
