// The one mapping between records and their JSON form, shared by every
// record type that follows the vault's rules (records_json.hpp states them).
//
// A record type takes part by specializing Shape: its fields in key order
// (each a JSON key and a member), the text its reader names when it expects
// one ("struct Host"), and whether every key is required. Then
//   read_text<R>(text, context)   a file's or a server's whole JSON text
//   read_argument<R>(json)        a decoded command argument
//   write_text(record, out, form, depth)
// read and write it by those rules. Internal to the modules that own
// records: their public headers offer named functions instead.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "vault/json_write.hpp"
#include "vault/records.hpp"
#include "vault/records_json.hpp"

namespace vlm::vault::mapping {

// One field of a record: its JSON key and where it lives in the struct.
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool secret = false;
};

constexpr bool kSecret = true;

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, bool secret = false) {
  return {key, member, secret};
}

// A record's JSON shape: its fields in key order, what its reader names when
// it expects one, and whether every key is required.
template <class R>
struct Shape;

// The protected form of a secret field (records_json.hpp).
template <>
struct Shape<ProtectedValue> {
  static constexpr std::string_view expecting = "struct ProtectedValue";
  static constexpr bool all_required = true;
  static constexpr auto fields = std::make_tuple(field("protected", &ProtectedValue::scheme),
                                                 field("key", &ProtectedValue::key),
                                                 field("data", &ProtectedValue::data));
};

template <class R>
concept Record = requires { Shape<R>::fields; };

template <class R>
constexpr size_t kFieldCount = std::tuple_size_v<std::remove_cv_t<decltype(Shape<R>::fields)>>;

// ---------------------------------------------------------------- reading

// The first fault of a read: its cause, and where it is (innermost step
// first, as the read unwinds).
struct Fault {
  std::string cause;
  JsonPath path;

  bool fail(std::string text) {
    cause = std::move(text);
    return false;
  }
};

struct ReadContext {
  SecretCodec* secrets = nullptr;
};

// The reader's causes name the value found; only a scalar's own text matters
// there, so a container is described without being copied.
template <class J>
Json described(const J& found) {
  if constexpr (std::is_same_v<J, Json>) {
    return found;
  } else {
    if (found.is_array()) return Json::array();
    if (found.is_object()) return Json::object();
    return Json(found);
  }
}

template <class J>
std::string type_cause(const J& found, std::string_view expected) {
  return err(invalid_type(described(found), expected));
}

template <class J>
std::string value_cause(const J& found, std::string_view expected) {
  return err(invalid_value(described(found), expected));
}

template <class J, Record R>
bool read_value(const J& value, R& out, Fault& fault, const ReadContext& context);

template <class J>
bool read_value(const J& value, std::string& out, Fault& fault, const ReadContext&) {
  if (!value.is_string()) return fault.fail(type_cause(value, "a string"));
  out = value.template get_ref<const typename J::string_t&>();
  return true;
}

template <class J>
bool read_value(const J& value, OptText& out, Fault& fault, const ReadContext& context) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  return read_value(value, out.emplace(), fault, context);
}

template <class J>
bool read_value(const J& value, uint16_t& out, Fault& fault, const ReadContext&) {
  // A value built in C++ from a signed integer is stored signed even when it
  // is not negative; only the number counts.
  if (value.is_number_integer() && (value.is_number_unsigned() || value.template get<int64_t>() >= 0)) {
    const auto number = value.template get<uint64_t>();
    if (number > 0xFFFF) return fault.fail(value_cause(value, "u16"));
    out = static_cast<uint16_t>(number);
    return true;
  }
  if (value.is_number_integer()) return fault.fail(value_cause(value, "u16"));  // negative
  return fault.fail(type_cause(value, "u16"));
}

template <class J>
bool read_value(const J& value, std::optional<uint16_t>& out, Fault& fault, const ReadContext& context) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  return read_value(value, out.emplace(), fault, context);
}

template <class J>
bool read_value(const J& value, bool& out, Fault& fault, const ReadContext&) {
  if (!value.is_boolean()) return fault.fail(type_cause(value, "a boolean"));
  out = value.template get<bool>();
  return true;
}

template <class J, class T>
bool read_value(const J& value, std::vector<T>& out, Fault& fault, const ReadContext& context) {
  if (!value.is_array()) return fault.fail(type_cause(value, "a sequence"));
  out.clear();
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (!read_value(value[i], out.emplace_back(), fault, context)) {
      fault.path.emplace_back(i);
      return false;
    }
  }
  return true;
}

// The id of the record that holds a secret field (the codec's `owner`).
template <class R>
std::string_view owner_of(const R& record) {
  if constexpr (requires { record.id; }) {
    return record.id;
  } else {
    return {};
  }
}

// A secret field that holds its protected form.
template <class J>
bool read_protected(std::string_view owner, std::string_view key, const J& value, OptText& out, Fault& fault,
                    const ReadContext& context) {
  ProtectedValue sealed;
  if (!read_value(value, sealed, fault, context)) return false;
  Result<std::string> plain = context.secrets->reveal(owner, key, sealed);
  if (!plain) return fault.fail(err(plain.error()));
  out = std::move(plain).value();
  return true;
}

template <class J, class R, class T>
bool read_field(const Field<R, T>& field, const J& value, R& out, Fault& fault, const ReadContext& context) {
  if constexpr (std::is_same_v<T, OptText>) {
    if (field.secret && context.secrets && value.is_object()) {
      return read_protected(owner_of(out), field.key, value, out.*field.member, fault, context);
    }
  }
  return read_value(value, out.*field.member, fault, context);
}

// Reads the member `key` if it is one of the record's; other keys are skipped.
template <class J, class R, size_t... I>
bool read_member(std::string_view key, const J& value, R& out, std::array<bool, kFieldCount<R>>& seen,
                 Fault& fault, const ReadContext& context, std::index_sequence<I...>) {
  bool ok = true;
  static_cast<void>(((std::get<I>(Shape<R>::fields).key == key &&
                      (seen[I] = true, ok = read_field(std::get<I>(Shape<R>::fields), value, out, fault, context),
                       true)) ||
                     ...));
  return ok;
}

// Reads the value of the field at `index` (the array form).
template <class J, class R, size_t... I>
bool read_element(size_t index, const J& value, R& out, Fault& fault, const ReadContext& context,
                  std::index_sequence<I...>) {
  bool ok = true;
  static_cast<void>(
      ((I == index && (ok = read_field(std::get<I>(Shape<R>::fields), value, out, fault, context), true)) || ...));
  return ok;
}

template <class J, Record R>
bool read_value(const J& value, R& out, Fault& fault, const ReadContext& context) {
  using S = Shape<R>;
  constexpr size_t count = kFieldCount<R>;
  constexpr auto indexes = std::make_index_sequence<count>{};
  if (value.is_object()) {
    std::array<bool, count> seen{};
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (!read_member(member.key(), member.value(), out, seen, fault, context, indexes)) {
        fault.path.emplace_back(member.key());
        return false;
      }
    }
    if constexpr (S::all_required) {
      const size_t missing = static_cast<size_t>(std::find(seen.begin(), seen.end(), false) - seen.begin());
      if (missing < count) {
        std::string_view key;
        std::apply([&](const auto&... fields) {
          size_t i = 0;
          static_cast<void>(((i++ == missing && (key = fields.key, true)) || ...));
        }, S::fields);
        return fault.fail("missing field `" + std::string(key) + "`");
      }
    }
    return true;
  }
  if (value.is_array()) {
    const size_t given = value.size();
    for (size_t i = 0; i < std::min(given, count); ++i) {
      if (!read_element(i, value[i], out, fault, context, indexes)) {
        fault.path.emplace_back(i);
        return false;
      }
    }
    if (given > count) {
      return fault.fail("invalid length " + std::to_string(given) + ", expected fewer elements in array");
    }
    if (S::all_required && given < count) {
      return fault.fail("invalid length " + std::to_string(given) + ", expected " + std::string(S::expecting) +
                        " with " + std::to_string(count) + " elements");
    }
    return true;
  }
  return fault.fail(type_cause(value, S::expecting));
}

// Reads a file's whole text as T; a fault gets the place where it is.
// (Every reader here fills a default-constructed value.)
template <class T>
Result<T> read_text(std::string_view text, const ReadContext& context) {
  Result<OrderedJson> parsed = parse_json_text(text);
  if (!parsed) return std::move(parsed).error();
  T out;
  Fault fault;
  if (read_value(*parsed, out, fault, context)) return out;
  std::reverse(fault.path.begin(), fault.path.end());
  Error error(std::move(fault.cause));
  if (std::string place = position_of(text, fault.path); !place.empty()) error.context(std::move(place));
  return error;
}

// Reads a decoded command argument as T.
template <class T>
Result<T> read_argument(const Json& value) {
  T out;
  Fault fault;
  if (read_value(value, out, fault, ReadContext{})) return out;
  return Error(std::move(fault.cause));
}

// ---------------------------------------------------------------- writing

struct WriteContext {
  SecretCodec* secrets = nullptr;
};

template <Record R>
void write_value(const R& record, JsonWriter& out, const WriteContext& context);

inline void write_value(const std::string& value, JsonWriter& out, const WriteContext&) { out.text(value); }

inline void write_value(const OptText& value, JsonWriter& out, const WriteContext&) {
  if (value) {
    out.text(*value);
  } else {
    out.null();
  }
}

inline void write_value(uint16_t value, JsonWriter& out, const WriteContext&) { out.number(value); }

inline void write_value(const std::optional<uint16_t>& value, JsonWriter& out, const WriteContext&) {
  if (value) {
    out.number(*value);
  } else {
    out.null();
  }
}

inline void write_value(bool value, JsonWriter& out, const WriteContext&) { out.boolean(value); }

template <class T>
void write_value(const std::vector<T>& list, JsonWriter& out, const WriteContext& context) {
  out.begin_list();
  for (const T& item : list) {
    out.element();
    write_value(item, out, context);
  }
  out.end_list();
}

template <class R, class T>
void write_field(const Field<R, T>& field, const R& record, JsonWriter& out, const WriteContext& context) {
  out.key(field.key);
  const T& value = record.*field.member;
  if constexpr (std::is_same_v<T, OptText>) {
    if (field.secret && context.secrets && value) {
      write_value(context.secrets->protect(owner_of(record), field.key, *value), out, context);
      return;
    }
  }
  write_value(value, out, context);
}

template <Record R>
void write_value(const R& record, JsonWriter& out, const WriteContext& context) {
  out.begin_object();
  std::apply([&](const auto&... fields) { (write_field(fields, record, out, context), ...); }, Shape<R>::fields);
  out.end_object();
}

template <class T>
void write_text(const T& value, std::string& out, JsonForm form, int depth, const WriteContext& context = {}) {
  JsonWriter writer(out, form, depth);
  write_value(value, writer, context);
}

}  // namespace vlm::vault::mapping
