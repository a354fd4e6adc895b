// The import of another product's export file into the vault: its key files
// become identities, its hosts saved hosts (with their groups), their port
// forwards forward rules, and an OpenSSH "known_hosts" file in the export's
// directory known-host entries.
//
// `import` changes the vault and the known-hosts list in memory only; the
// caller loads both before and saves both after. It reads the export file,
// the key files the export names (with their ".pub" companions) and the
// "known_hosts" file, each whole, as UTF-8, through read_text_file
// (input_file.hpp): only regular files, at most 64 MiB for the export and
// known_hosts, 1 MiB for a key file; anything else counts as unreadable.
//
// It fails only when the export file's path holds a NUL ("`path` contains a
// NUL character", common/c_string.hpp), or the file cannot be read
// ("read {path}: ...") or parsed ("parse export.json: line L column C:
// ..."), and then changes nothing. After that nothing fails: an entry that
// cannot be taken over adds one of these messages to `skipped`, in the order
// the entries are met:
//   "key {label}: missing {key path}"    a key file that cannot be read (a
//                                        path with a NUL is not read at all)
//   "host {alias}: no address"           a host entry without address
//   "{alias}: {type} forward not supported"  a forward type, lower-cased,
//                                        that is neither "local" nor "dynamic"
// and these are passed over silently: key entries without a file, a missing
// ".pub" companion, a forward that repeats a rule, an unreadable known_hosts
// file, and its blank, comment, short or repeated lines.
//
// Records are matched byte for byte, the first in list order winning:
//   identity by label (updated: keys and a given passphrase; not counted),
//   group by label (used as it is), host by hostname + port + username
//   (updated, counted in hostsUpdated), forward rule by hostId + bindPort +
//   kind and known host by host + port + key (both passed over).
// Records made earlier in the same import match too. Matching uses hash
// indexes, so an import costs time in proportion to the records involved.
// New records get fresh UUID v4 ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "vault/records.hpp"

namespace vlm::import {

struct ImportResult {
  uint64_t hostsAdded = 0;
  uint64_t hostsUpdated = 0;  // also an entry matching a host added earlier in this import
  uint64_t identitiesAdded = 0;
  uint64_t groupsAdded = 0;
  uint64_t forwardsAdded = 0;
  uint64_t knownHostsAdded = 0;
  std::vector<std::string> skipped;

  bool operator==(const ImportResult&) const = default;
};

Result<ImportResult> import(const std::filesystem::path& export_path, vault::Vault& vault,
                            std::vector<vault::KnownHost>& known_hosts);

// The command's answer, compact JSON in field order.
std::string to_json(const ImportResult& result);

}  // namespace vlm::import
