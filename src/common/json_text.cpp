#include "vault/json_text.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace vlm::vault {
namespace {

using Object = OrderedJson::object_t;
using Array = OrderedJson::array_t;
using String = OrderedJson::string_t;
using Binary = OrderedJson::binary_t;
using ParseException = nlohmann::detail::exception;

// The "line L column C" of the byte before `offset` (the last one read).
std::string line_column(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset == 0 ? 0 : offset - 1);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t last_break = before.rfind('\n');
  const size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// The parser's message without its "[json.exception...] parse error at line
// L, column C: " lead; the place is given as a label of our own form.
std::string parser_message(const ParseException& fault) {
  const std::string_view text = fault.what();
  const size_t column = text.find(", column ");
  const size_t colon = column == std::string_view::npos ? column : text.find(": ", column);
  return std::string(colon == std::string_view::npos ? text : text.substr(colon + 2));
}

// Builds the value as the parser reads it, refusing a repeated key.
class DomBuilder {
 public:
  OrderedJson root;
  std::optional<std::string> duplicate;   // the key found twice
  std::optional<std::string> syntax;      // the parser's fault
  size_t syntax_offset = 0;

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(std::int64_t value) { return place(value); }
  bool number_unsigned(std::uint64_t value) { return place(value); }
  bool number_float(double value, const String&) { return place(value); }
  bool string(String& value) { return place(std::move(value)); }
  bool binary(Binary& value) { return place(OrderedJson::binary(std::move(value))); }

  bool start_object(std::size_t) {
    open_.push_back(slot_for_value());
    *open_.back() = OrderedJson::object();
    return true;
  }
  bool key(String& key) {
    Object& members = *open_.back()->get_ptr<Object*>();
    auto [member, inserted] = members.emplace(std::move(key), OrderedJson());
    if (!inserted) {
      duplicate = member->first;
      return false;
    }
    member_slot_ = &member->second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(slot_for_value());
    *open_.back() = OrderedJson::array();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t offset, const std::string&, const ParseException& fault) {
    syntax = parser_message(fault);
    syntax_offset = offset;
    return false;
  }

 private:
  // Where the value that begins now goes: the root, the next element of the
  // open array, or the member whose key was just read.
  OrderedJson* slot_for_value() {
    if (open_.empty()) return &root;
    OrderedJson& container = *open_.back();
    if (container.is_array()) {
      Array& elements = *container.get_ptr<Array*>();
      elements.emplace_back();
      return &elements.back();
    }
    return member_slot_;
  }
  template <class V>
  bool place(V&& value) {
    *slot_for_value() = OrderedJson(std::forward<V>(value));
    return true;
  }

  std::vector<OrderedJson*> open_;  // containers being read, outermost first
  OrderedJson* member_slot_ = nullptr;
};

// An iterator over the text that publishes how far the parser has read.
struct TrackedIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** read_up_to = nullptr;

  reference operator*() const { return *at; }
  TrackedIterator& operator++() {
    *read_up_to = ++at;
    return *this;
  }
  TrackedIterator operator++(int) {
    TrackedIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedIterator& other) const { return at == other.at; }
};

// Walks the text to one place: the value at a path, or (without a path) the
// first key repeated within its object. Used only to tell where a fault is.
class Locator {
 public:
  explicit Locator(const JsonPath* target) : target_(target) {}
  bool found() const { return found_; }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(std::int64_t) { return scalar(); }
  bool number_unsigned(std::uint64_t) { return scalar(); }
  bool number_float(double, const String&) { return scalar(); }
  bool string(String&) { return scalar(); }
  bool binary(Binary&) { return scalar(); }

  bool start_object(std::size_t) { return open(true); }
  bool key(String& key) {
    Frame& frame = frames_.back();
    if (!target_ && std::find(frame.keys.begin(), frame.keys.end(), key) != frame.keys.end()) return stop();
    if (!target_) frame.keys.push_back(key);
    frame.key = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const ParseException&) { return false; }

 private:
  struct Frame {
    bool is_object = false;
    size_t next_index = 0;
    String key;
    std::vector<String> keys;  // seen so far, when looking for a repeated key
  };

  // A value begins at the current place: is it the one looked for?
  bool at_target() const {
    if (!target_ || target_->size() != frames_.size()) return false;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame& frame = frames_[i];
      const auto& step = (*target_)[i];
      const bool same = frame.is_object ? std::holds_alternative<std::string>(step) && std::get<std::string>(step) == frame.key
                                        : std::holds_alternative<size_t>(step) && std::get<size_t>(step) == frame.next_index;
      if (!same) return false;
    }
    return true;
  }
  void value_done() {
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().next_index;
  }
  // Ends the walk: the place is found.
  bool stop() {
    found_ = true;
    return false;
  }
  bool scalar() {
    if (at_target()) return stop();
    value_done();
    return true;
  }
  bool open(bool is_object) {
    if (at_target()) return stop();
    frames_.push_back(Frame{is_object, 0, {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    value_done();
    return true;
  }

  const JsonPath* target_;
  std::vector<Frame> frames_;
  bool found_ = false;
};

// The label of the place that `locator` looks for, if the text holds it.
std::string locate(std::string_view text, Locator& locator) {
  const char* read_up_to = text.data();
  TrackedIterator first{text.data(), &read_up_to};
  TrackedIterator last{text.data() + text.size(), &read_up_to};
  OrderedJson::sax_parse(first, last, &locator);
  if (!locator.found()) return {};
  return line_column(text, static_cast<size_t>(read_up_to - text.data()));
}

}  // namespace

Result<OrderedJson> parse_json_text(std::string_view text) {
  DomBuilder builder;
  if (OrderedJson::sax_parse(text.data(), text.data() + text.size(), &builder)) return std::move(builder.root);
  if (builder.syntax) return Error(*builder.syntax).context(line_column(text, builder.syntax_offset));
  Error repeated("duplicate field `" + builder.duplicate.value_or("") + "`");
  Locator locator(nullptr);
  if (std::string place = locate(text, locator); !place.empty()) repeated.context(std::move(place));
  return repeated;
}

std::string position_of(std::string_view text, const JsonPath& path) {
  Locator locator(&path);
  return locate(text, locator);
}

}  // namespace vlm::vault
