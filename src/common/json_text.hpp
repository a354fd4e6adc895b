// Reading the JSON text of the program's own files.
//
// Stricter than a plain parse in two ways that the files need: a key written
// twice in one object is a fault (a plain parse would keep the last one and
// silently drop the other), and object members keep the order in which the
// text gives them, so the first fault met is the first one in the text.
// Faults carry where they are, as a "line L column C" label in front of the
// cause (lines and columns count from 1; the column is that of the last byte
// read when the fault was found).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace vlm::vault {

using OrderedJson = nlohmann::ordered_json;

// Where a value stands inside a JSON value: member keys and array indexes,
// outermost first.
using JsonPath = std::vector<std::variant<std::string, size_t>>;

// Parses exactly one JSON value with nothing but blanks, tabs, line feeds and
// carriage returns around it. Text that is not UTF-8 is a syntax fault.
// Causes: the parser's own text for a syntax fault, or
// "duplicate field `{key}`".
Result<OrderedJson> parse_json_text(std::string_view text);

// The "line L column C" label of the value at `path` in `text`, a text that
// parse_json_text accepts; empty when the path is not in it.
std::string position_of(std::string_view text, const JsonPath& path);

}  // namespace vlm::vault
