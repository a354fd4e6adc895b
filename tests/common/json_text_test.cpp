// The parser of outside JSON text: its limits (depth, NUL bytes), the order
// it keeps, and where it says a fault is.
#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlm {
namespace {
using namespace std::string_literals;

std::string nested(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// An object of `keys` members "k0000000".."k{keys-1}", then `tail`.
std::string wide_object(size_t keys, const std::string& tail = "") {
  std::string text = "{";
  for (size_t i = 0; i < keys; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "k%07zu", i);
    text += (i == 0 ? "\"" : ",\"") + std::string(key) + "\":" + std::to_string(i);
  }
  return text + tail + "}";
}

TEST(JsonText, FaultsOfBothParsersWithTheirPlace) {
  const struct {
    std::string text;
    std::string fault;  // "" when the text is accepted
  } cases[] = {
      {nested(kMaxJsonDepth), ""},
      {nested(kMaxJsonDepth + 1), "line 1 column 513: nesting deeper than 512 levels"},
      {"[\"[[[\"," + nested(100000), "line 1 column 519: nesting deeper than 512 levels"},
      {"{\"a\":\n" + nested(70000), "line 2 column 512: nesting deeper than 512 levels"},
      {"{\"id\":1}\0garbage"s, "line 1 column 9: unexpected NUL byte"},
      {"[1,\0]"s, "line 1 column 4: unexpected NUL byte"},
      {"\0"s, "line 1 column 1: unexpected NUL byte"},
      {"", "line 1 column 0: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
           "literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const Result<OrderedJson> strict = parse_json_text(c.text);
    const Result<Json> plain = parse_json(c.text);
    if (c.fault.empty()) {
      EXPECT_TRUE(strict.ok() && plain.ok());
      continue;
    }
    ASSERT_FALSE(strict.ok());
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(err(strict.error()), c.fault);
    EXPECT_EQ(err(plain.error()), c.fault);
  }
}

TEST(JsonText, ALargeObjectKeepsItsOrderAndItsRepeatedKeyIsFound) {
  // Large enough that the keys are looked up through the index, not one by one.
  const std::string text = wide_object(20000);
  const Result<OrderedJson> parsed = parse_json_text(text);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 20000u);
  size_t i = 0;
  for (const auto& [key, value] : parsed->items()) {
    ASSERT_EQ(value, i) << key;
    ++i;
  }
  EXPECT_EQ(parsed->dump(), text);  // the same text back, byte for byte

  const std::string repeated = wide_object(20000, ",\"k0012345\":0");
  const Result<OrderedJson> refused = parse_json_text(repeated);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(err(refused.error()), "line 1 column " + std::to_string(repeated.size() - 3) + ": duplicate field `k0012345`");
  // A message keeps the last value instead.
  const Result<Json> last = parse_json(repeated);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->size(), 20000u);
  EXPECT_EQ((*last)["k0012345"], 0);
}

TEST(JsonText, ShortObjectsRefuseRepeatsToo) {
  const Result<OrderedJson> refused = parse_json_text(R"({"a":1,"b":{"c":1,"c":2}})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(err(refused.error()), "line 1 column 21: duplicate field `c`");
  const Result<OrderedJson> kept = parse_json_text(R"({"b":1,"a":{"c":[1,{"d":null}]},"c":2})");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->dump(), R"({"b":1,"a":{"c":[1,{"d":null}]},"c":2})");
}

}  // namespace
}  // namespace vlm
