// The other product's export file: its records and their reader.
//
// The file is one JSON object (UTF-8; keys in snake_case). Every key may be
// missing and then takes the default below; unknown keys are skipped. The
// whole file fails to read on: a JSON syntax fault, a key given twice in one
// object, anything but white space after the object, a record that is not an
// object, a value of the wrong type, null anywhere but in `auth`, a port that
// is not an integer from 0 to 65535. The first fault in the text is reported,
// with its line and column, in the JSON reader's words of
// common/json_read.hpp (expectation texts "struct Export", "struct EHost",
// "struct EKey", "struct EForward").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vlm::import {

// One private key file. An empty `file` means no key.
struct EKey {
  std::string label;       // empty: `file` names the key
  std::string file;        // relative to the export file's directory, or absolute
  std::string passphrase;  // empty: none
};

// One port forward of a host.
struct EForward {
  std::string label;
  std::string type;           // "local" or "dynamic" after lower-casing
  std::string bound_address;  // empty: "127.0.0.1"
  uint16_t local_port = 0;
  std::string target_host;    // empty: none
  uint16_t target_port = 0;   // 0: none
};

// One saved host.
struct EHost {
  std::string alias;     // names the entry in messages; the name when `label` is empty
  std::string label;
  std::string address;   // empty: the entry is not imported
  uint16_t port = 0;     // 0: 22
  std::string username;
  std::string password;  // empty: none
  std::string group;     // a group's label; empty: none
  std::vector<std::string> tags;
  std::string identity_file;        // the `file` of the EKey the host signs in with
  std::optional<std::string> auth;  // exactly "publicKey" selects identity sign-in
  std::vector<EForward> forwards;
};

// The file's root object.
struct Export {
  std::vector<EHost> hosts;
  std::vector<EKey> keys;
};

// The cause of a failure is "line L column C: {reader's text}".
Result<Export> parse_export(std::string_view text);

}  // namespace vlm::import
