/*
 * Turns decoded JSON into the host's basic types, each failure an Error worded "invalid type: ...,
 * expected ..." or "invalid value: ..., expected ...". Every unsigned width goes through
 * read_unsigned, which treats a non-integer as a wrong type and a negative or too large integer as
 * a wrong value. The optional forms take null as empty before the same checks.
 */
#include "common/json_read.hpp"

#include <limits>

namespace vlm {
namespace {

template <class Unsigned>
Result<Unsigned> read_unsigned(const Json& value, std::string_view expected) {
  // A value built in C++ from a signed integer is stored signed even when it
  // is not negative; only the number counts.
  if (value.is_number_integer() && (value.is_number_unsigned() || value.get<int64_t>() >= 0)) {
    const uint64_t number = value.get<uint64_t>();
    // Range check against the target width: 70000 read as u16 is above 65535, so it fails as
    // "invalid value: integer `70000`, expected u16".
    if (number > std::numeric_limits<Unsigned>::max()) return invalid_value(value, expected);
    return static_cast<Unsigned>(number);
  }
  // Reached only for a negative integer: the kind is right, the number is not.
  if (value.is_number_integer()) return invalid_value(value, expected);  // negative
  // Floats fail here even with no fraction: 5.0 gives "invalid type: floating point `5.0`,
  // expected u16".
  return invalid_type(value, expected);
}

}  // namespace

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      // dump with the replace handler substitutes invalid UTF-8 instead of throwing, so an error
      // message can always be built; the result is quoted and escaped.
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::null:
      return "null";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Json& found, std::string_view expected) {
  return Error("invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected));
}

Error invalid_value(const Json& found, std::string_view expected) {
  return Error("invalid value: " + describe_unexpected(found) + ", expected " + std::string(expected));
}

template <>
Result<std::string> decode_json<std::string>(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

template <>
Result<std::optional<std::string>> decode_json<std::optional<std::string>>(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return invalid_type(value, "a string");
  return std::optional<std::string>(value.get<std::string>());
}

template <>
Result<uint16_t> decode_json<uint16_t>(const Json& value) {
  return read_unsigned<uint16_t>(value, "u16");
}

template <>
Result<std::optional<uint16_t>> decode_json<std::optional<uint16_t>>(const Json& value) {
  if (value.is_null()) return std::optional<uint16_t>();
  auto number = read_unsigned<uint16_t>(value, "u16");
  // The cause is passed on unchanged, so null is the only extra value the optional form accepts.
  if (!number) return std::move(number).error();
  return std::optional<uint16_t>(*number);
}

template <>
Result<uint32_t> decode_json<uint32_t>(const Json& value) {
  return read_unsigned<uint32_t>(value, "u32");
}

template <>
Result<uint64_t> decode_json<uint64_t>(const Json& value) {
  return read_unsigned<uint64_t>(value, "u64");
}

template <>
Result<bool> decode_json<bool>(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

template <>
Result<Json> decode_json<Json>(const Json& value) {
  return value;
}

}  // namespace vlm
