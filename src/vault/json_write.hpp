// Writing JSON text in the two forms of the program's records, byte for byte.
//
// Compact: no white space at all. Indented: two blanks per level; each member
// or element on a line of its own; one blank after a key's colon; an empty
// object or list as "{}" or "[]"; no line end after the last closing brace.
// This is the output of nlohmann-json's dump() and dump(2), written straight
// into one buffer instead of through a tree. Writing cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::vault {

enum class JsonForm { Compact, Indented };

// Appends `text` as a JSON string: the quotation mark and the backslash
// escaped by a backslash; the control characters 8, 9, 10, 12 and 13 as \b,
// \t, \n, \f and \r, the other ones below 32 as \u00xx (lowercase hex); every
// other character unchanged, in UTF-8. Bytes that do not form UTF-8 are
// written as U+FFFD, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Lays out one JSON value into `out`, starting at nesting level `depth` (the
// level of the line on which the value begins).
class JsonWriter {
 public:
  JsonWriter(std::string& out, JsonForm form, int depth = 0) : out_(out), indented_(form == JsonForm::Indented), depth_(depth) {}

  void begin_object() { open('{'); }
  void key(std::string_view name);  // then exactly one value
  void end_object() { close('}'); }
  void begin_list() { open('['); }
  void element() { next_item(); }  // before each element's value
  void end_list() { close(']'); }

  void text(std::string_view value) { append_json_string(out_, value); }
  void null() { out_ += "null"; }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void number(uint64_t value) { out_ += std::to_string(value); }

  JsonForm form() const { return indented_ ? JsonForm::Indented : JsonForm::Compact; }

 private:
  void open(char bracket);
  void close(char bracket);
  void next_item();
  void line_break();

  std::string& out_;
  bool indented_;
  int depth_;
  std::vector<bool> empty_;  // per open object or list: nothing written in it yet
};

}  // namespace vlm::vault
