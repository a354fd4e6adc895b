// Parsing JSON text that comes from outside the program: requests, the
// program's own files (which a user or another program may have written),
// the import's export file. Every such text goes through here, so the limits
// below hold for all of them.
//
// Limits, far above anything real:
//  - nesting deeper than kMaxJsonDepth arrays and objects is refused (the
//    library's writer and copies recurse once per level, so a deeper value
//    would end the program when dumped);
//  - a NUL byte anywhere is refused (the library's reader takes it for the
//    end of the text and would ignore what follows);
//  - time is linear in the text's length, also for an object of many keys;
//  - running out of memory is a fault of the parse ("out of memory"), not
//    the end of the program.
// Reading whole files with a size cap, regular files only, is read_file of
// file_io.hpp.
//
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
#include "common/json_read.hpp"

namespace vlm {

using OrderedJson = nlohmann::ordered_json;

// How many arrays and objects may be open at once.
inline constexpr size_t kMaxJsonDepth = 512;

// The largest request a front end takes (a line of the headless driver, a
// message of the page): a pasted text of tens of megabytes still fits.
inline constexpr size_t kMaxRequestBytes = size_t{64} << 20;

// Where a value stands inside a JSON value: member keys and array indexes,
// outermost first.
using JsonPath = std::vector<std::variant<std::string, size_t>>;

// The text of a file: exactly one JSON value with nothing but blanks, tabs,
// line feeds and carriage returns around it; text that is not UTF-8 is a
// syntax fault. Stricter than a plain parse in two ways that files need: a
// key written twice in one object is a fault (a plain parse would keep the
// last one and silently drop the other), and object members keep the order
// in which the text gives them, so the first fault met is the first one in
// the text. Causes: the parser's own text for a syntax fault,
// "duplicate field `{key}`", "nesting deeper than 512 levels",
// "unexpected NUL byte", "out of memory".
Result<OrderedJson> parse_json_text(std::string_view text);

// A message or a value kept as it is (a request, the session file): as
// above, but a key given twice keeps its last value and members are held by
// key.
Result<Json> parse_json(std::string_view text);

// The "line L column C" label of the value at `path` in `text`, a text that
// parse_json_text accepts; empty when the path is not in it.
std::string position_of(std::string_view text, const JsonPath& path);

}  // namespace vlm
