// Bytes to text for names and messages, and the status names.
#include <gtest/gtest.h>

#include "sftp/text.hpp"
#include "sftp/wire.hpp"

namespace vlm {
namespace {

TEST(SftpText, IllFormedPartsBecomeOneReplacementEach) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\uFFFD";
  for (const Case& c : {
           Case{"plain", "plain"},
           Case{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\u00E9 \u20AC \U0001F600"},
           Case{"a\xFF" "b", "a" + r + "b"},
           Case{"\xC3", r},                     // cut short at the end
           Case{"\xE2\x82" "x", r + "x"},       // a truncated sequence is one part
           Case{"\xC0\xAF", r + r},             // overlong: no valid prefix
           Case{"\xED\xA0\x80", r + r + r},     // a surrogate
           Case{"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
           Case{"\x80\x80", r + r},             // stray continuation bytes
           Case{std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
       }) {
    EXPECT_EQ(sftp::valid_utf8(c.bytes), c.text) << c.bytes;
  }
}

TEST(SftpText, StatusNames) {
  const char* names[] = {"Ok",      "Eof",           "No such file",    "Permission denied",     "Failure",
                         "Bad message", "No connection", "Connection lost", "Operation unsupported"};
  for (uint32_t code = 0; code < 9; ++code) EXPECT_EQ(sftp::status_name(code), names[code]);
  EXPECT_EQ(sftp::status_name(42), "Unknown status 42");
}

}  // namespace
}  // namespace vlm
