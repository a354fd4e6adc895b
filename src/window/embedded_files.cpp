/*
 * Resolves a request path to an embedded entry, picks its content type and Brotli-decodes it
 * whole. serve runs the chain: find_file normalizes the path through relative_path
 * (decode_request_path, then the leading slash and the empty path), tries three candidate keys and
 * falls back to the page. content_type_for uses the requested path's extension, then the entry
 * key's. decompress expands into a buffer of the recorded size. Lookups scan the table linearly
 * and compare keys exactly.
 */
#include "window/embedded_files.hpp"

#include <brotli/decode.h>

#include <optional>

namespace vlm::window {
namespace {

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Length of the valid UTF-8 sequence at `i`, or 0.
size_t utf8_sequence_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  unsigned min = 0;
  unsigned code = 0;
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 are left out because they could only begin overlong two-byte forms. Leads
  // above 0xF4 would go past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid. Its lead and each of its continuation
  // bytes are then replaced one by one.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below the minimum 0x800), values past U+10FFFF
  // and UTF-16 surrogates.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      // Each invalid byte becomes one U+FFFD and the scan resumes at the next byte. So "\xC3("
      // gives U+FFFD followed by "(".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

const EmbeddedFile* lookup(std::span<const EmbeddedFile> table, std::string_view key) {
  for (const EmbeddedFile& file : table) {
    if (file.key == key) return &file;
  }
  return nullptr;
}

std::string_view extension_type(std::string_view path) {
  const auto ends_with = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".svg")) return "image/svg+xml";
  return {};
}

// The path of step 1, without its leading "/"; empty means "index.html".
std::string relative_path(std::string_view raw_path) {
  std::string path = decode_request_path(raw_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return path;
}

}  // namespace

std::string decode_request_path(std::string_view raw_path) {
  // Only one trailing slash is dropped: "/a//" becomes "/a/".
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  std::string bytes;
  bytes.reserve(raw_path.size());
  for (size_t i = 0; i < raw_path.size(); ++i) {
    // An escape needs two characters after the '%'. A '%' not followed by two hex digits stays
    // literal, so "%4g" is kept as written.
    if (raw_path[i] == '%' && i + 2 < raw_path.size()) {
      const auto high = hex_value(raw_path[i + 1]);
      const auto low = hex_value(raw_path[i + 2]);
      if (high && low) {
        bytes += static_cast<char>(*high * 16 + *low);
        i += 2;
        continue;
      }
    }
    bytes += raw_path[i];
  }
  return replace_invalid_utf8(bytes);
}

const EmbeddedFile* find_file(std::span<const EmbeddedFile> table, std::string_view raw_path) {
  const std::string path = relative_path(raw_path);
  // For "docs" the candidates are "/docs", "/docs.html" and "/docs/index.html", tried in that
  // order.
  for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"}) {
    if (const EmbeddedFile* file = lookup(table, key)) return file;
  }
  // Any path that matches no candidate is answered with the page itself.
  return lookup(table, "/index.html");
}

std::string content_type_for(std::string_view raw_path, const EmbeddedFile& answered_by) {
  std::string_view type = extension_type(relative_path(raw_path));
  if (type.empty()) type = extension_type(answered_by.key);
  if (type.empty()) type = "application/octet-stream";
  return std::string(type);
}

Result<std::string> decompress(const EmbeddedFile& file) {
  // The buffer has the recorded size, and decoded_size passes that capacity in and the written
  // length out. A stream that would come out larger fails, and one that comes out shorter is
  // caught by the size comparison.
  std::string plain(file.plain_size, '\0');
  size_t decoded_size = plain.size();
  const auto status = BrotliDecoderDecompress(file.compressed.size(),
                                              reinterpret_cast<const uint8_t*>(file.compressed.data()),
                                              &decoded_size, reinterpret_cast<uint8_t*>(plain.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != file.plain_size) {
    return Error("broken compressed data").context("decompress " + std::string(file.key));
  }
  return plain;
}

Result<ServedFile> serve(std::span<const EmbeddedFile> table, std::string_view raw_path) {
  const EmbeddedFile* file = find_file(table, raw_path);
  if (file == nullptr) return Error("no such file: " + std::string(raw_path));
  Result<std::string> bytes = decompress(*file);
  // Passes the decompression error on unchanged, with its context.
  if (!bytes) return std::move(bytes).error();
  return ServedFile{std::string(file->key), content_type_for(raw_path, *file), std::move(bytes).value()};
}

}  // namespace vlm::window
