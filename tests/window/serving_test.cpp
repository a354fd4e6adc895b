// The embedded file table and its serving rules, on a small fixture table.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "window/embedded_files.hpp"

namespace vlm::window {
namespace {

// Compresses at quality 5 into a buffer sized for the worst case plus a margin; a failure is
// recorded by EXPECT_TRUE rather than thrown, so the test goes on with whatever bytes came back.
std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  // BrotliEncoderCompress takes the buffer length in size and writes back the length it actually
  // produced, so the string is cut down to exactly that.
  out.resize(size);
  return out;
}

// kPage is also the answer for any path with no entry of its own, so several cases below expect
// it.
const std::string kPage = "<!doctype html><div id=\"root\"></div>";
const std::string kScript = "console.log('app')";
const std::string kStyle = "body{margin:0}";
const std::string kGuide = "<p>guide</p>";

// Keys and data live in deques because push_back on a deque leaves earlier elements where they
// are, so entries built from them stay usable as more files are added.
class FixtureTable {
 public:
  // The script goes in before the page, so lookups of "/" cannot pass just because the page sits
  // first.
  FixtureTable() {
    add("/assets/index-AbC123.js", kScript);
    add("/index.html", kPage);
    add("/assets/index-XyZ789.css", kStyle);
    add("/docs/index.html", kGuide);
  }
  std::span<const EmbeddedFile> files() const { return entries_; }

 private:
  void add(std::string key, const std::string& plain) {
    keys_.push_back(std::move(key));
    data_.push_back(brotli(plain));
    // The third field is the plain length; serve refuses a stream that decompresses to a different
    // size.
    entries_.push_back({keys_.back(), data_.back(), plain.size()});
  }
  std::deque<std::string> keys_;
  std::deque<std::string> data_;
  std::vector<EmbeddedFile> entries_;
};

TEST(Serving, RequestPathsFindTheirEntriesAndTypes) {
  FixtureTable table;
  struct Case {
    const char* path;
    const char* content;
    const char* type;
  };
  // A path with no entry still gets its type from its own extension, so "/favicon.svg" yields the
  // page's bytes as image/svg+xml.
  const Case cases[] = {
      {"/", kPage.c_str(), "text/html"},
      {"", kPage.c_str(), "text/html"},
      {"/index.html", kPage.c_str(), "text/html"},
      {"/index", kPage.c_str(), "text/html"},                       // ".html" appended
      {"/index%2Ehtml", kPage.c_str(), "text/html"},                 // escapes decoded first
      {"/index.html/", kPage.c_str(), "text/html"},                  // one trailing "/" dropped
      {"/assets/index-AbC123.js", kScript.c_str(), "text/javascript"},
      {"/assets/index-XyZ789.css", kStyle.c_str(), "text/css"},
      {"/assets/INDEX-XYZ789.css", kPage.c_str(), "text/css"},       // case matters: the page, typed by the path
      {"/favicon.svg", kPage.c_str(), "image/svg+xml"},
      {"/docs", kGuide.c_str(), "text/html"},                        // "/index.html" appended
      {"/docs/", kGuide.c_str(), "text/html"},
      {"/no/such/file", kPage.c_str(), "text/html"},                 // the page itself
      {"/%ff%fe", kPage.c_str(), "text/html"},                       // invalid UTF-8 replaced, then the page
      {"/100%", kPage.c_str(), "text/html"},                         // a lone "%" stays
  };
  for (const Case& c : cases) {
    Result<ServedFile> served = serve(table.files(), c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->bytes, c.content) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
  }
}

// "/a%20b/" loses its trailing slash; the lone lead byte from "%C3" becomes the three bytes of
// U+FFFD; "%zz" and the cut-off "%4" are not valid escapes and stay as written.
TEST(Serving, DecodesPercentEscapesAndReplacesInvalidUtf8) {
  EXPECT_EQ(decode_request_path("/a%20b/"), "/a b");
  EXPECT_EQ(decode_request_path("/%C3%A9"), "/\xC3\xA9");
  EXPECT_EQ(decode_request_path("/%C3"), "/\xEF\xBF\xBD");
  EXPECT_EQ(decode_request_path("/%zz%4"), "/%zz%4");
}

TEST(Serving, FailsWhenNothingAnswersOrDataIsBroken) {
  const std::string broken = "not brotli at all";
  // The one entry matches "/" but cannot be decompressed, so there is nothing to fall back to.
  const EmbeddedFile only_broken[] = {{"/index.html", broken, 100}};
  EXPECT_FALSE(serve(only_broken, "/"));
  // With no "/index.html" entry, an unknown path has no page to fall back on.
  const EmbeddedFile no_page[] = {{"/other.html", broken, 100}};
  EXPECT_FALSE(serve(no_page, "/missing"));

  // A stream whose size differs from the recorded one is refused, not cut.
  const std::string data = brotli("twelve bytes");
  // The plain text is 12 bytes and the recorded size is 5.
  const EmbeddedFile wrong_size[] = {{"/index.html", data, 5}};
  EXPECT_FALSE(serve(wrong_size, "/"));
}

TEST(Serving, TheProgramTableHoldsThePageItsAssetsAndTheTerminalScript) {
  std::vector<std::string> keys;
  for (const EmbeddedFile& file : interface_files()) keys.emplace_back(file.key);
  // The page's script, the page, its stylesheet, then the terminal's script.
  ASSERT_EQ(keys.size(), 4u);
  Result<ServedFile> page = serve(interface_files(), "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(keys[1], "/index.html");
  EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page->bytes.find("<title>Velmoran SSH Client</title>"), std::string::npos);
  // Fetched so the terminal's script, at index 3, can be checked against the text that imports it.
  Result<ServedFile> script = serve(interface_files(), keys[0]);
  ASSERT_TRUE(script);
  for (size_t i = 0; i < keys.size(); ++i) {
    // Index 1 is the page itself, already checked above.
    if (i == 1) continue;
    Result<ServedFile> asset = serve(interface_files(), keys[i]);
    ASSERT_TRUE(asset) << keys[i];
    EXPECT_EQ(asset->key, keys[i]);
    EXPECT_EQ(asset->content_type, i == 2 ? "text/css" : "text/javascript") << keys[i];
    // The page names its script and stylesheet exactly, and the script the
    // terminal's, so table and page come from one build.
    const std::string& namer = i < 3 ? page->bytes : script->bytes;
    // Index 0 gives "\"/assets/…js\"" searched for in the page; index 3 gives only the file name
    // after the last '/', searched for in the page's script.
    const std::string name = i < 3 ? "\"" + keys[i] + "\"" : keys[i].substr(keys[i].rfind('/') + 1);
    EXPECT_NE(namer.find(name), std::string::npos) << keys[i];
  }
}

}  // namespace
}  // namespace vlm::window
