#include "common/json_text.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vlm {
namespace {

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

// Just past the bracket that opens one level too many, in a text whose
// earlier part the parser accepted (so its brackets are balanced).
size_t too_deep_offset(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

// The keys of one object being read, so that a repeated key is found in
// constant time also in an object of very many members. A short object is
// searched directly (records have a dozen keys).
template <class Object>
class KeyIndex {
 public:
  // Whether `key` is not among `members`.
  bool is_new(const Object& members, const std::string& key) {
    if (members.size() < kDirectSearch) {
      return std::none_of(members.begin(), members.end(), [&](const auto& member) { return member.first == key; });
    }
    const std::hash<std::string_view> hash;
    for (; indexed_ < members.size(); ++indexed_) by_hash_.emplace(hash((members.begin() + indexed_)->first), indexed_);
    const auto [first, last] = by_hash_.equal_range(hash(key));
    return std::none_of(first, last, [&](const auto& entry) { return (members.begin() + entry.second)->first == key; });
  }

 private:
  static constexpr size_t kDirectSearch = 16;
  std::unordered_multimap<size_t, size_t> by_hash_;  // hash of a key -> its position
  size_t indexed_ = 0;
};

enum class Stop { Syntax, Repeated, TooDeep };

// Builds the value as the parser reads it, within the depth limit. With
// kRefuseRepeats, members keep their order and a repeated key stops the
// parse; without, a repeated key keeps its last value.
template <class BasicJson, bool kRefuseRepeats>
class DomBuilder {
 public:
  using Object = typename BasicJson::object_t;
  using Array = typename BasicJson::array_t;
  using String = typename BasicJson::string_t;
  using Binary = typename BasicJson::binary_t;

  BasicJson root;
  Stop stop = Stop::Syntax;
  std::string syntax;     // the parser's fault
  size_t syntax_offset = 0;
  std::string repeated;   // the key found twice

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(std::int64_t value) { return place(value); }
  bool number_unsigned(std::uint64_t value) { return place(value); }
  bool number_float(double value, const String&) { return place(value); }
  bool string(String& value) { return place(std::move(value)); }
  bool binary(Binary& value) { return place(BasicJson::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(BasicJson::object()); }
  bool key(String& key) {
    Object& members = *open_.back().container->template get_ptr<Object*>();
    if constexpr (kRefuseRepeats) {
      if (!open_.back().keys.is_new(members, key)) {
        repeated = key;
        stop = Stop::Repeated;
        return false;
      }
      // Appended as it stands: the map's own insertion would search every
      // member again, which makes a large object cost quadratic time.
      auto& entries = static_cast<typename Object::Container&>(members);
      entries.emplace_back(std::move(key), BasicJson());
      member_slot_ = &entries.back().second;
    } else {
      auto [member, inserted] = members.emplace(std::move(key), BasicJson());
      if (!inserted) member->second = BasicJson();
      member_slot_ = &member->second;
    }
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(BasicJson::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t offset, const std::string&, const ParseException& fault) {
    stop = Stop::Syntax;
    syntax = parser_message(fault);
    syntax_offset = offset;
    return false;
  }

 private:
  struct Frame {
    BasicJson* container;
    KeyIndex<Object> keys;
  };

  bool open(BasicJson&& empty) {
    if (open_.size() >= kMaxJsonDepth) {
      stop = Stop::TooDeep;
      return false;
    }
    BasicJson* slot = slot_for_value();
    *slot = std::move(empty);
    open_.push_back(Frame{slot, {}});
    return true;
  }
  // Where the value that begins now goes: the root, the next element of the
  // open array, or the member whose key was just read.
  BasicJson* slot_for_value() {
    if (open_.empty()) return &root;
    BasicJson& container = *open_.back().container;
    if (container.is_array()) {
      Array& elements = *container.template get_ptr<Array*>();
      elements.emplace_back();
      return &elements.back();
    }
    return member_slot_;
  }
  template <class V>
  bool place(V&& value) {
    *slot_for_value() = BasicJson(std::forward<V>(value));
    return true;
  }

  std::vector<Frame> open_;  // containers being read, outermost first
  BasicJson* member_slot_ = nullptr;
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
// first key repeated within its object. Used only to tell where a fault is,
// on text the builder read up to that place.
class Locator {
 public:
  using String = OrderedJson::string_t;
  using Binary = OrderedJson::binary_t;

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
    if (!target_ && !frame.keys.insert(key).second) return stop();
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
    std::unordered_set<String> keys;  // seen so far, when looking for a repeated key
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

template <class BasicJson, bool kRefuseRepeats>
Result<BasicJson> parse(std::string_view text) {
  if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size())) {
    const size_t at = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
    return Error("unexpected NUL byte").context(line_column(text, at + 1));
  }
  DomBuilder<BasicJson, kRefuseRepeats> builder;
  try {
    if (BasicJson::sax_parse(text.data(), text.data() + text.size(), &builder)) return std::move(builder.root);
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
  switch (builder.stop) {
    case Stop::Syntax:
      return Error(std::move(builder.syntax)).context(line_column(text, builder.syntax_offset));
    case Stop::TooDeep:
      return Error("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels")
          .context(line_column(text, too_deep_offset(text)));
    case Stop::Repeated:
      break;
  }
  Error repeated("duplicate field `" + builder.repeated + "`");
  Locator locator(nullptr);
  if (std::string place = locate(text, locator); !place.empty()) repeated.context(std::move(place));
  return repeated;
}

}  // namespace

Result<OrderedJson> parse_json_text(std::string_view text) { return parse<OrderedJson, true>(text); }

Result<Json> parse_json(std::string_view text) { return parse<Json, false>(text); }

std::string position_of(std::string_view text, const JsonPath& path) {
  Locator locator(&path);
  return locate(text, locator);
}

}  // namespace vlm
