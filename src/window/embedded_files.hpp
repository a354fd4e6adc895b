// The interface's files, stored brotli-compressed inside the program and
// served to the web view on request.
//
// Keys are absolute paths ("/index.html", "/assets/index-....js"), compared
// exactly. A request is answered by these rules:
//   1. the path drops one trailing "/", its percent escapes are decoded
//      (invalid UTF-8 becomes U+FFFD), one leading "/" is dropped, and an
//      empty path stands for "index.html";
//   2. "/" + path is looked up;
//   3. failing that: path + ".html", path + "/index.html", then "index.html";
//   4. the entry is decompressed whole (nothing is cached) and sent with the
//      content type of the requested path's extension: .html text/html,
//      .js text/javascript, .css text/css, .svg image/svg+xml; any other
//      path gets the type of the entry it was answered with.
// So every path that is not in the table is answered with the page itself.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vlm::window {

struct EmbeddedFile {
  std::string_view key;         // "/index.html"
  std::string_view compressed;  // one complete brotli stream
  size_t plain_size = 0;
};

// The interface files built into this program (generated at build time).
std::span<const EmbeddedFile> interface_files();

// The program's icon, one PNG per size ("/icon-16.png" ... "/icon-256.png",
// smallest first), rendered from desktop/icon.svg at build time.
std::span<const EmbeddedFile> window_icons();

struct ServedFile {
  std::string key;  // the entry that answered
  std::string content_type;
  std::string bytes;
};

// Step 1 above, before the leading "/" is dropped.
std::string decode_request_path(std::string_view raw_path);

// The entry that answers `raw_path`, or null when not even "index.html" is there.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> table, std::string_view raw_path);

std::string content_type_for(std::string_view raw_path, const EmbeddedFile& answered_by);

// Brotli-decodes one entry; fails when the stream is broken or its size is
// not the recorded one.
Result<std::string> decompress(const EmbeddedFile& file);

// The whole answer to one request. Fails when no entry answers or the entry
// cannot be decompressed.
Result<ServedFile> serve(std::span<const EmbeddedFile> table, std::string_view raw_path);

}  // namespace vlm::window
