// Version texts and their order.
//
//   semver("v0.2.4")            {0, 2, 4}
//   is_newer("0.2.3", "0.10.0") true: numbers compare, not text
//
// A version text is three numbers joined by ".", after any number of
// leading "v" (lower case only). Each number is one or more digits 0-9,
// optionally after one "+", at most 4,294,967,295; leading zeros count for
// nothing. Pieces after the third are not looked at. Plain functions on
// text, safe on any input.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vlm::update {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;

  auto operator<=>(const Version&) const = default;
};

// The three numbers, or nothing when the text is no version.
std::optional<Version> semver(std::string_view text);

// Whether `offered` counts as newer than `current`: by the numbers when both
// are versions, else whenever the two texts differ at all.
bool is_newer(std::string_view current, std::string_view offered);

}  // namespace vlm::update
