// Bytes to text for names, paths and messages, and the status names.
#include <gtest/gtest.h>

#include "sftp/answers.hpp"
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

TEST(SftpText, PathTextsNameExactlyOneByteString) {
  const std::string nul(1, '\0');
  struct Case {
    std::string bytes;
    std::string text;
  };
  for (const Case& c : {
           Case{"/home/u/plain", "/home/u/plain"},
           Case{"/srv/caf\xC3\xA9", "/srv/caf\u00E9"},
           Case{"x\xEF\xBF\xBD", "x\uFFFD"},  // a valid name holding U+FFFD stays as it is
           Case{"x\xFF", "x" + nul + "ff"},
           Case{"cut\xE2\x82/", "cut" + nul + "e2" + nul + "82/"},
           Case{"\xC0\xAF", nul + "c0" + nul + "af"},
           Case{std::string("a\0b", 3), "a" + nul + "00b"},
       }) {
    EXPECT_EQ(sftp::path_text(c.bytes), c.text) << c.bytes;
    auto bytes = sftp::path_bytes(c.text);
    ASSERT_TRUE(bytes) << c.bytes;
    EXPECT_EQ(*bytes, c.bytes);
    EXPECT_EQ(sftp::readable_path(c.text), sftp::valid_utf8(c.bytes));
  }
  // Escapes path_text never writes: of a byte that needs none, in upper
  // case, cut short, or of the bytes of a valid character.
  for (const std::string& text : {"x" + nul + "41", "x" + nul + "FF", "x" + nul + "f", "x" + nul,
                                  "x" + nul + "zz", "x" + nul + "ef" + nul + "bf" + nul + "bd"}) {
    EXPECT_EQ(err(sftp::path_bytes(text).error()), "invalid remote path");
  }
}

TEST(SftpText, StatusNames) {
  const char* names[] = {"Ok",      "Eof",           "No such file",    "Permission denied",     "Failure",
                         "Bad message", "No connection", "Connection lost", "Operation unsupported"};
  for (uint32_t code = 0; code < 9; ++code) EXPECT_EQ(sftp::status_name(code), names[code]);
  EXPECT_EQ(sftp::status_name(42), "Unknown status 42");
}

TEST(SftpText, ServerMessagesAreCutBetweenCharacters) {
  const auto status_body = [](const std::string& message) {
    std::string body = {0, 0, 0, 4};  // Failure
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>((message.size() >> shift) & 0xFF));
    return body + message;
  };
  const std::string ellipsis = "\u2026";
  const std::string m4095(4095, 'm');
  struct Case {
    std::string message;
    std::string shown;
  };
  for (const Case& c : {
           Case{std::string(4096, 'm'), std::string(4096, 'm')},
           Case{std::string(4097, 'm'), std::string(4096, 'm') + ellipsis},
           // A character across the cut goes whole.
           Case{m4095 + "\u00E9", m4095 + ellipsis},
           Case{m4095 + "\u00E9" + std::string(100, 'x'), m4095 + ellipsis},
           // Replacements count as what they are shown as.
           Case{std::string(2000, '\xFF'), [] {
                  std::string shown;
                  for (int i = 0; i < 1365; ++i) shown += "\uFFFD";
                  return shown;
                }() + ellipsis},
       }) {
    EXPECT_EQ(sftp::status_text(status_body(c.message)), "Failure: " + c.shown) << c.message.size();
  }
}

}  // namespace
}  // namespace vlm
