// The one JSON mapping of the vault's records, for the files and for the
// commands alike.
//
// Writing: every key of a record, always, in the order of the record's
// fields (records.hpp); absent optional values as null; texts as
// append_json_string writes them; compact or indented (json_write.hpp).
//
// Reading (file text and decoded command arguments follow the same rules):
//  - a record is an object, or an array of its values in key order (fewer
//    values leave the rest at their defaults, more fail);
//  - keys match byte for byte; unknown keys are skipped and not kept;
//  - a missing key takes the field's default, except in KnownHost, whose five
//    keys are all required (an array of it must hold exactly five values);
//  - null is accepted only for optional values; integers must be written as
//    integers and fit 0..65535.
// Causes use the reader's wording of common/json_read.hpp, with the
// expectation texts "struct Host", "struct Group", "struct Identity",
// "struct Snippet", "struct ForwardRule", "struct Vault" and
// "struct KnownHost". Faults in file text also carry their line and column
// and include a key repeated in one object and the limits of
// common/json_text.hpp; a decoded argument cannot repeat a key. The first
// fault met, in the order the members come, ends the read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "vault/json_write.hpp"
#include "vault/records.hpp"

namespace vlm::vault {

// A secret field as the vault file stores it once protected: the JSON object
//   {"protected": scheme, "key": key, "data": data}
// A plain secret is always a JSON string, so the two forms cannot be mixed up.
struct ProtectedValue {
  std::string scheme;  // the cipher that made `data`
  std::string key;     // the key it was made with: source and key id
  std::string data;    // Base64 of the cipher's output

  bool operator==(const ProtectedValue&) const = default;
};

// Turns the secret fields (Host's password; Identity's password, privateKey
// and passphrase) into their protected form while a vault is written, and
// back while it is read. `field` is the field's JSON key; `owner` the id of
// the record that holds it (while reading: as far as read, so empty when the
// record's "id" comes after the field).
class SecretCodec {
 public:
  virtual ~SecretCodec() = default;
  virtual ProtectedValue protect(std::string_view owner, std::string_view field, std::string_view plain) = 0;
  virtual Result<std::string> reveal(std::string_view owner, std::string_view field, const ProtectedValue& value) = 0;
};

// Writers: append the record's text to `out`; `depth` is the nesting level of
// the line on which the record begins (indented form only).
void serialize(const Host& host, std::string& out, JsonForm form, int depth = 0);
void serialize(const Group& group, std::string& out, JsonForm form, int depth = 0);
void serialize(const Identity& identity, std::string& out, JsonForm form, int depth = 0);
void serialize(const Snippet& snippet, std::string& out, JsonForm form, int depth = 0);
void serialize(const ForwardRule& rule, std::string& out, JsonForm form, int depth = 0);
void serialize(const KnownHost& known, std::string& out, JsonForm form, int depth = 0);
void serialize(const std::vector<KnownHost>& list, std::string& out, JsonForm form);
// The whole vault as an object of its five lists. With `secrets`, each secret
// field that holds a value is written in its protected form; without, plain.
void serialize(const Vault& vault, std::string& out, JsonForm form, SecretCodec* secrets = nullptr);

// get_vault's answer: the vault in the compact form, secrets plain.
std::string vault_body(const Vault& vault);

// Readers of file text: one JSON value and nothing but white space around it.
// With `secrets`, a secret field may hold its protected form, which is
// revealed through it (a failure to reveal is a fault of the read); without,
// only plain values are read.
Result<Vault> deserialize_vault(std::string_view text, SecretCodec* secrets = nullptr);
Result<std::vector<KnownHost>> deserialize_known_hosts(std::string_view text);

}  // namespace vlm::vault

namespace vlm {

// Readers of decoded command arguments (the dispatcher's decode_json).
template <> Result<vault::Host> decode_json<vault::Host>(const Json& value);
template <> Result<vault::Group> decode_json<vault::Group>(const Json& value);
template <> Result<vault::Identity> decode_json<vault::Identity>(const Json& value);
template <> Result<vault::Snippet> decode_json<vault::Snippet>(const Json& value);
template <> Result<vault::ForwardRule> decode_json<vault::ForwardRule>(const Json& value);
template <> Result<vault::KnownHost> decode_json<vault::KnownHost>(const Json& value);

}  // namespace vlm
