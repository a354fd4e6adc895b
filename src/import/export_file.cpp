/*
 * Reads the export file's JSON text into the Export records through overloaded `read` functions,
 * each picked by the type of its output argument. Each `read` stops at the first fault and leaves
 * its cause in a Fault. As the calls return, each enclosing object adds its key and each enclosing
 * array its index to the path, so the path is built innermost step first. `parse_export` reverses
 * that path, turns it into a text position and adds it to the error as context.
 */
#include "import/export_file.hpp"

#include <algorithm>

#include "common/json_read.hpp"
#include "common/json_text.hpp"

namespace vlm::import {
namespace {

// The first fault met: its cause and where it is (innermost step first, as
// the read unwinds).
struct Fault {
  // The reader's text for the fault, taken from the Error it was given.
  std::string cause;
  JsonPath path;

  // Answers false so that a caller can return `fault.fail(...)` in one statement.
  bool fail(const Error& error) {
    cause = err(error);
    return false;
  }
};

// The reader's causes name the value found; a container is described without
// being copied.
Json described(const OrderedJson& found) {
  // Only the kind of a container is reported: an object with any number of members shows as an
  // empty object.
  if (found.is_array()) return Json::array();
  if (found.is_object()) return Json::object();
  return Json(found);
}

bool read(const OrderedJson& value, std::string& out, Fault& fault) {
  if (!value.is_string()) return fault.fail(invalid_type(described(value), "a string"));
  out = value.get_ref<const std::string&>();
  return true;
}

bool read(const OrderedJson& value, std::optional<std::string>& out, Fault& fault) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  // Any value other than null must be a string; `emplace` gives the optional a string for the
  // plain reader to fill.
  return read(value, out.emplace(), fault);
}

bool read(const OrderedJson& value, uint16_t& out, Fault& fault) {
  if (value.is_number_unsigned()) {
    // A number above 65535 (70000, say) is an invalid value, not a wrong type.
    if (value.get<uint64_t>() > 0xFFFF) return fault.fail(invalid_value(described(value), "u16"));
    out = static_cast<uint16_t>(value.get<uint64_t>());
    return true;
  }
  // Reached only for a signed integer that is not unsigned, such as -1. A fraction such as 22.5
  // and every non-number fall through to the type fault below.
  if (value.is_number_integer()) return fault.fail(invalid_value(described(value), "u16"));  // negative
  return fault.fail(invalid_type(described(value), "u16"));
}

// Declared ahead so that the record readers can read their lists (`tags`, `forwards`, `hosts`,
// `keys`) with the reader defined after them.
template <class T>
bool read(const OrderedJson& value, std::vector<T>& out, Fault& fault);

// Reads an object member by member, in the order written; `member` reads one
// known key (and answers true for a key it does not know).
template <class Member>
bool read_object(const OrderedJson& value, std::string_view expecting, Fault& fault, Member member) {
  if (!value.is_object()) return fault.fail(invalid_type(described(value), expecting));
  // The first member that fails stops the read; its key goes on the path after whatever the inner
  // read added.
  for (auto field = value.begin(); field != value.end(); ++field) {
    if (!member(field.key(), field.value())) {
      fault.path.emplace_back(field.key());
      return false;
    }
  }
  return true;
}

bool read(const OrderedJson& value, EKey& out, Fault& fault) {
  return read_object(value, "struct EKey", fault, [&](std::string_view key, const OrderedJson& field) {
    if (key == "label") return read(field, out.label, fault);
    if (key == "file") return read(field, out.file, fault);
    if (key == "passphrase") return read(field, out.passphrase, fault);
    // A key this reader does not know answers true and is passed over.
    return true;
  });
}

bool read(const OrderedJson& value, EForward& out, Fault& fault) {
  return read_object(value, "struct EForward", fault, [&](std::string_view key, const OrderedJson& field) {
    if (key == "label") return read(field, out.label, fault);
    if (key == "type") return read(field, out.type, fault);
    if (key == "bound_address") return read(field, out.bound_address, fault);
    if (key == "local_port") return read(field, out.local_port, fault);
    if (key == "target_host") return read(field, out.target_host, fault);
    if (key == "target_port") return read(field, out.target_port, fault);
    return true;
  });
}

bool read(const OrderedJson& value, EHost& out, Fault& fault) {
  return read_object(value, "struct EHost", fault, [&](std::string_view key, const OrderedJson& field) {
    if (key == "alias") return read(field, out.alias, fault);
    if (key == "label") return read(field, out.label, fault);
    if (key == "address") return read(field, out.address, fault);
    if (key == "port") return read(field, out.port, fault);
    if (key == "username") return read(field, out.username, fault);
    if (key == "password") return read(field, out.password, fault);
    if (key == "group") return read(field, out.group, fault);
    if (key == "tags") return read(field, out.tags, fault);
    if (key == "identity_file") return read(field, out.identity_file, fault);
    // `auth` is the only field read into an optional, so it is the only place where null is
    // accepted.
    if (key == "auth") return read(field, out.auth, fault);
    if (key == "forwards") return read(field, out.forwards, fault);
    return true;
  });
}

bool read(const OrderedJson& value, Export& out, Fault& fault) {
  return read_object(value, "struct Export", fault, [&](std::string_view key, const OrderedJson& field) {
    if (key == "hosts") return read(field, out.hosts, fault);
    if (key == "keys") return read(field, out.keys, fault);
    return true;
  });
}

template <class T>
bool read(const OrderedJson& value, std::vector<T>& out, Fault& fault) {
  if (!value.is_array()) return fault.fail(invalid_type(described(value), "a sequence"));
  // The list is sized first so that each element is read in place. On a fault, the element's index
  // is pushed after the inner steps: a bad port in the fourth host leaves the path as "port", 3,
  // "hosts".
  out.resize(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (!read(value[i], out[i], fault)) {
      fault.path.emplace_back(i);
      return false;
    }
  }
  return true;
}

}  // namespace

Result<Export> parse_export(std::string_view text) {
  // A syntax fault comes back with the parser's own error, untouched.
  Result<OrderedJson> parsed = parse_json_text(text);
  if (!parsed) return std::move(parsed).error();
  Export out;
  Fault fault;
  if (read(*parsed, out, fault)) return out;
  // The path then runs from the root outward: "hosts", 3, "port".
  std::reverse(fault.path.begin(), fault.path.end());
  Error error(std::move(fault.cause));
  // Context is added only when `position_of` finds a place in the text for the path.
  if (std::string place = position_of(text, fault.path); !place.empty()) error.context(std::move(place));
  return error;
}

}  // namespace vlm::import
