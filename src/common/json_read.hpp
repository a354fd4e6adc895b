// Reading typed values out of decoded JSON, with the reader's error texts.
//
// Causes follow one wording throughout the host:
//   invalid type: string "x", expected u16
//   invalid value: integer `70000`, expected u16
//   duplicate field `port`
//   invalid length 4, expected fewer elements in array
// `decode_json<T>` is the one customization point: the command dispatcher
// decodes every argument through it, and each module that owns a record type
// specializes it for that type (in the record's header).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vlm {

using Json = nlohmann::json;

// How the reader names a value it did not expect: `string "x"`,
// "integer `5`", "floating point `2.5`", "boolean `true`", "null",
// "sequence", "map".
std::string describe_unexpected(const Json& value);

Error invalid_type(const Json& found, std::string_view expected);
Error invalid_value(const Json& found, std::string_view expected);

// Reads `value` as T or fails with the reader's cause. Specialized here for
// std::string (text), std::optional<std::string> (optional text: null gives
// nullopt), uint16_t, uint32_t, uint64_t (integers only: no fraction or exponent, no
// sign), bool and Json (any value); modules add their records.
template <class T>
Result<T> decode_json(const Json& value);

template <> Result<std::string> decode_json<std::string>(const Json& value);
template <> Result<std::optional<std::string>> decode_json<std::optional<std::string>>(const Json& value);
template <> Result<uint16_t> decode_json<uint16_t>(const Json& value);
template <> Result<std::optional<uint16_t>> decode_json<std::optional<uint16_t>>(const Json& value);
template <> Result<uint32_t> decode_json<uint32_t>(const Json& value);
template <> Result<uint64_t> decode_json<uint64_t>(const Json& value);
template <> Result<bool> decode_json<bool>(const Json& value);
template <> Result<Json> decode_json<Json>(const Json& value);

}  // namespace vlm
