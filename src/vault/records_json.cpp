/*
 * Gives each vault record type a Shape that lists its JSON keys with member pointers, and sends
 * every public reader and writer through the generic write_text, read_text and read_argument
 * templates, which walk those field tuples. Writers append to the caller's string. File readers
 * take text plus an optional SecretCodec carried in a ReadContext, while the decode_json
 * specializations read an already parsed Json value. Each tuple's order is the key order both for
 * writing and for array-form reading, so it must follow the member order of records.hpp. Fields
 * marked kSecret are the ones a SecretCodec protects and reveals.
 */
#include "vault/records_json.hpp"

#include "vault/record_mapping.hpp"

// The vault's records and their shapes.
namespace vlm::vault::mapping {

// Host's tuple lists all thirteen members in declaration order, and only password carries kSecret.
template <>
struct Shape<Host> {
  static constexpr std::string_view expecting = "struct Host";
  // With all_required false, a missing key keeps the member's default: reading {"hostname":"a"}
  // gives port 22, authKind "password" and keepalive true.
  static constexpr bool all_required = false;
  static constexpr auto fields = std::make_tuple(
      field("id", &Host::id), field("label", &Host::label), field("hostname", &Host::hostname),
      field("port", &Host::port), field("username", &Host::username), field("group", &Host::group),
      field("tags", &Host::tags), field("color", &Host::color), field("authKind", &Host::authKind),
      field("password", &Host::password, kSecret), field("identityId", &Host::identityId),
      field("startupCommand", &Host::startupCommand), field("keepalive", &Host::keepalive));
};

template <>
struct Shape<Group> {
  static constexpr std::string_view expecting = "struct Group";
  static constexpr bool all_required = false;
  static constexpr auto fields =
      std::make_tuple(field("id", &Group::id), field("label", &Group::label), field("parent", &Group::parent));
};

// Three of Identity's seven fields are marked kSecret: password, privateKey and passphrase.
// publicKey and username are written plain.
template <>
struct Shape<Identity> {
  static constexpr std::string_view expecting = "struct Identity";
  static constexpr bool all_required = false;
  static constexpr auto fields = std::make_tuple(
      field("id", &Identity::id), field("label", &Identity::label), field("username", &Identity::username),
      field("password", &Identity::password, kSecret), field("privateKey", &Identity::privateKey, kSecret),
      field("publicKey", &Identity::publicKey), field("passphrase", &Identity::passphrase, kSecret));
};

template <>
struct Shape<Snippet> {
  static constexpr std::string_view expecting = "struct Snippet";
  static constexpr bool all_required = false;
  static constexpr auto fields =
      std::make_tuple(field("id", &Snippet::id), field("label", &Snippet::label), field("command", &Snippet::command));
};

// targetPort is an optional uint16_t, so null reads as absent while a number must fit 0..65535.
// bindPort is not optional and takes 0 when its key is missing.
template <>
struct Shape<ForwardRule> {
  static constexpr std::string_view expecting = "struct ForwardRule";
  static constexpr bool all_required = false;
  static constexpr auto fields = std::make_tuple(
      field("id", &ForwardRule::id), field("label", &ForwardRule::label), field("hostId", &ForwardRule::hostId),
      field("kind", &ForwardRule::kind), field("bindAddr", &ForwardRule::bindAddr),
      field("bindPort", &ForwardRule::bindPort), field("targetHost", &ForwardRule::targetHost),
      field("targetPort", &ForwardRule::targetPort), field("autoStart", &ForwardRule::autoStart));
};

// The five lists are the vault's only keys, and their elements follow the Shapes above. A list
// whose key is missing stays empty.
template <>
struct Shape<Vault> {
  static constexpr std::string_view expecting = "struct Vault";
  static constexpr bool all_required = false;
  static constexpr auto fields =
      std::make_tuple(field("hosts", &Vault::hosts), field("groups", &Vault::groups),
                      field("identities", &Vault::identities), field("snippets", &Vault::snippets),
                      field("forwards", &Vault::forwards));
};

template <>
struct Shape<KnownHost> {
  static constexpr std::string_view expecting = "struct KnownHost";
  // all_required true makes every one of the five keys mandatory, and an array form must hold
  // exactly five values.
  static constexpr bool all_required = true;
  static constexpr auto fields = std::make_tuple(
      field("host", &KnownHost::host), field("port", &KnownHost::port), field("keyType", &KnownHost::keyType),
      field("key", &KnownHost::key), field("fingerprint", &KnownHost::fingerprint));
};

}  // namespace vlm::vault::mapping

namespace vlm::vault {
using namespace mapping;

// Each single-record writer forwards to write_text with the caller's depth and passes no
// WriteContext.
void serialize(const Host& host, std::string& out, JsonForm form, int depth) { write_text(host, out, form, depth); }
void serialize(const Group& group, std::string& out, JsonForm form, int depth) { write_text(group, out, form, depth); }
void serialize(const Identity& identity, std::string& out, JsonForm form, int depth) {
  write_text(identity, out, form, depth);
}
void serialize(const Snippet& snippet, std::string& out, JsonForm form, int depth) {
  write_text(snippet, out, form, depth);
}
void serialize(const ForwardRule& rule, std::string& out, JsonForm form, int depth) {
  write_text(rule, out, form, depth);
}
void serialize(const KnownHost& known, std::string& out, JsonForm form, int depth) {
  write_text(known, out, form, depth);
}
// A known-hosts list always starts at depth 0, as a whole file does.
void serialize(const std::vector<KnownHost>& list, std::string& out, JsonForm form) { write_text(list, out, form, 0); }

// Only the vault writer carries a codec, wrapped in a WriteContext; a null `secrets` leaves secret
// fields plain.
void serialize(const Vault& vault, std::string& out, JsonForm form, SecretCodec* secrets) {
  write_text(vault, out, form, 0, WriteContext{secrets});
}

// Relies on serialize's default null codec, so the compact text holds secrets in plain form.
std::string vault_body(const Vault& vault) {
  std::string out;
  serialize(vault, out, JsonForm::Compact);
  return out;
}

// The codec travels in the ReadContext, so protected forms can be revealed while the file text is
// read.
Result<Vault> deserialize_vault(std::string_view text, SecretCodec* secrets) {
  return read_text<Vault>(text, ReadContext{secrets});
}

// KnownHost has no kSecret field, so an empty ReadContext is enough.
Result<std::vector<KnownHost>> deserialize_known_hosts(std::string_view text) {
  return read_text<std::vector<KnownHost>>(text, ReadContext{});
}

}  // namespace vlm::vault

namespace vlm {

// Command arguments go through read_argument on an already parsed Json value with the same Shapes,
// so commands and files accept the same record layout.
template <>
Result<vault::Host> decode_json<vault::Host>(const Json& value) {
  return vault::read_argument<vault::Host>(value);
}
template <>
Result<vault::Group> decode_json<vault::Group>(const Json& value) {
  return vault::read_argument<vault::Group>(value);
}
template <>
Result<vault::Identity> decode_json<vault::Identity>(const Json& value) {
  return vault::read_argument<vault::Identity>(value);
}
template <>
Result<vault::Snippet> decode_json<vault::Snippet>(const Json& value) {
  return vault::read_argument<vault::Snippet>(value);
}
template <>
Result<vault::ForwardRule> decode_json<vault::ForwardRule>(const Json& value) {
  return vault::read_argument<vault::ForwardRule>(value);
}
template <>
Result<vault::KnownHost> decode_json<vault::KnownHost>(const Json& value) {
  return vault::read_argument<vault::KnownHost>(value);
}

}  // namespace vlm
