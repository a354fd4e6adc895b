/*
 * Turns known_hosts text into KnownHost entries line by line: parse_known_hosts cuts the text at
 * LF, read_line trims each line, skips blank, comment and short lines and splits the rest into
 * fields, and read_host_field takes host and port from the first field, with decimal_port reading
 * a bracketed port. Fingerprints come from public_key_fingerprint.
 */
#include "import/openssh_known_hosts.hpp"

#include <charconv>

#include "import/public_key.hpp"
#include "import/unicode_text.hpp"

namespace vlm::import {
namespace {

// A port written in decimal, with an optional leading "+".
std::optional<uint16_t> decimal_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  uint16_t port = 0;
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Rejects empty text (a bare "+"), values above 65535 and trailing characters, as in "22x".
  if (text.empty() || fault != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

void read_host_field(std::string_view field, vault::KnownHost& entry) {
  // Set first, so every return path leaves port 22 unless a valid bracketed port follows.
  entry.port = 22;
  const size_t split = field.rfind("]:");
  if (!field.starts_with('[') || split == std::string_view::npos) {
    entry.host = field;
    return;
  }
  std::string_view host = field.substr(0, split);
  // Drops every leading "[", so "[[h]:2222" gives host "h" and port 2222.
  host.remove_prefix(std::min(host.find_first_not_of('['), host.size()));
  entry.host = host;
  entry.port = decimal_port(field.substr(split + 2)).value_or(22);
}

std::optional<vault::KnownHost> read_line(std::string_view line) {
  line = trim_white_space(line);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  const std::vector<std::string_view> fields = split_at_white_space(line);
  if (fields.size() < 3) return std::nullopt;
  vault::KnownHost entry;
  read_host_field(fields[0], entry);
  entry.keyType = fields[1];
  entry.key.reserve(fields[1].size() + 1 + fields[2].size());
  entry.key.append(fields[1]).append(" ").append(fields[2]);
  entry.fingerprint = public_key_fingerprint(fields[1], fields[2]).value_or("");
  return entry;
}

}  // namespace

std::vector<vault::KnownHost> parse_known_hosts(std::string_view text) {
  std::vector<vault::KnownHost> entries;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (std::optional<vault::KnownHost> entry = read_line(text.substr(0, end))) entries.push_back(std::move(*entry));
    // Without a final LF the last line runs to the end of the text and the loop stops.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return entries;
}

}  // namespace vlm::import
