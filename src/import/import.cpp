/*
 * Merges an export file into a vault and its list of known hosts, in place. `import` reads and
 * parses the file, then runs an Importer over three passes in a fixed order: keys, hosts, then the
 * known_hosts file beside the export. Keys must come first, because `import_key` fills
 * `identity_by_file_`, which `import_host` uses to link a host to its identity. Each pass first
 * indexes the records already present, so that a matching record is updated or skipped rather than
 * added twice; the export's own repeated records merge the same way. The counts and skip messages
 * gather in an ImportResult, which `to_json` writes out.
 */
#include "import/import.hpp"

#include <functional>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/c_string.hpp"
#include "common/uuid.hpp"
#include "import/export_file.hpp"
#include "import/input_file.hpp"
#include "import/openssh_known_hosts.hpp"
#include "import/unicode_text.hpp"
#include "vault/json_write.hpp"

namespace vlm::import {
namespace fs = std::filesystem;
namespace {

using vault::OptText;

// Size limits handed to `read_text_file` for the export, the known_hosts file and each key file.
constexpr size_t kExportMib = 64;
constexpr size_t kKnownHostsMib = 64;
constexpr size_t kKeyMib = 1;

// What records are matched on: (hostname, port, username) of a host,
// (hostId, bindPort, kind) of a forward rule, (host, port, key) of a known host.
using MatchKey = std::tuple<std::string, uint16_t, std::string>;

struct MatchKeyHash {
  size_t operator()(const MatchKey& key) const {
    const std::hash<std::string> text;
    size_t seed = text(std::get<0>(key));
    // Each later part is mixed with shifts of the seed built so far, so the position of a field
    // within the tuple affects the hash.
    seed ^= std::hash<uint16_t>()(std::get<1>(key)) + 0x9e3779b97f4a7c15 + (seed << 6) + (seed >> 2);
    seed ^= text(std::get<2>(key)) + 0x9e3779b97f4a7c15 + (seed << 6) + (seed >> 2);
    return seed;
  }
};

// The position of the first record of `list` with each key.
template <class Record, class Key, class Hash = std::hash<Key>>
std::unordered_map<Key, size_t, Hash> first_positions(const std::vector<Record>& list,
                                                      const std::function<Key(const Record&)>& key_of) {
  // `emplace` keeps the first index for a key and ignores later ones. With groups labelled "prod"
  // at 0 and 4, "prod" maps to 0.
  std::unordered_map<Key, size_t, Hash> positions;
  positions.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) positions.emplace(key_of(list[i]), i);
  return positions;
}

// Maps empty text to nullopt, for the vault's optional fields.
OptText unless_empty(const std::string& text) { return text.empty() ? std::nullopt : OptText(text); }

class Importer {
 public:
  Importer(fs::path base_dir, vault::Vault& vault, std::vector<vault::KnownHost>& known_hosts)
      : base_dir_(std::move(base_dir)), vault_(vault), known_hosts_(known_hosts) {}

  void import_keys(const std::vector<EKey>& keys) {
    // Built from the identities present before the import. `import_key` adds each new identity to
    // this map, so two export keys with the same name end up as one identity.
    identity_by_label_ = first_positions<vault::Identity, std::string>(
        vault_.identities, [](const vault::Identity& identity) { return identity.label; });
    for (const EKey& entry : keys) import_key(entry);
  }

  void import_hosts(const std::vector<EHost>& hosts) {
    group_by_label_ =
        first_positions<vault::Group, std::string>(vault_.groups, [](const vault::Group& group) { return group.label; });
    host_by_address_ = first_positions<vault::Host, MatchKey, MatchKeyHash>(vault_.hosts, [](const vault::Host& host) {
      return MatchKey{host.hostname, host.port, host.username};
    });
    // An existing rule is matched by (hostId, bindPort, kind); `import_forward` adds new rules to
    // this same set.
    for (const vault::ForwardRule& rule : vault_.forwards) forward_rules_.emplace(rule.hostId, rule.bindPort, rule.kind);
    for (const EHost& entry : hosts) import_host(entry);
  }

  void import_known_hosts() {
    // A missing or unreadable known_hosts file ends this pass without any error or skip message.
    Result<std::string> text = read_text_file(base_dir_ / "known_hosts", kKnownHostsMib);
    if (!text) return;
    std::unordered_set<MatchKey, MatchKeyHash> known;
    known.reserve(known_hosts_.size());
    for (const vault::KnownHost& entry : known_hosts_) known.emplace(entry.host, entry.port, entry.key);
    for (vault::KnownHost& entry : parse_known_hosts(*text)) {
      // Every accepted entry joins the set, so a line that repeats an earlier line of the same
      // file is skipped too, and is not counted.
      if (!known.emplace(entry.host, entry.port, entry.key).second) continue;
      known_hosts_.push_back(std::move(entry));
      ++result.knownHostsAdded;
    }
  }

  ImportResult result;

 private:
  // The companion "<key path without extension>.pub", else "<key path>.pub".
  std::optional<std::string> read_public_key(const fs::path& key_path) {
    fs::path companion = key_path;
    // For "id_rsa.key" this tries "id_rsa.pub" and then "id_rsa.key.pub". For "id_rsa" both
    // attempts name "id_rsa.pub".
    companion.replace_extension("pub");
    if (Result<std::string> text = read_text_file(companion, kKeyMib)) return std::move(text).value();
    fs::path appended = key_path;
    appended += ".pub";
    if (Result<std::string> text = read_text_file(appended, kKeyMib)) return std::move(text).value();
    return std::nullopt;
  }

  void import_key(const EKey& entry) {
    if (entry.file.empty()) return;
    // With std::filesystem, joining an absolute `file` onto the base directory yields that
    // absolute path.
    const fs::path key_path = base_dir_ / entry.file;
    // A path with a NUL would read a file of a shorter name: such a key
    // counts as one that cannot be read.
    std::optional<std::string> private_key;
    if (!holds_nul(entry.file)) {
      if (Result<std::string> text = read_text_file(key_path, kKeyMib)) private_key = std::move(text).value();
    }
    if (!private_key) {
      result.skipped.push_back("key " + entry.label + ": missing " + key_path.string());
      return;
    }
    OptText public_key = read_public_key(key_path);
    const std::string& name = entry.label.empty() ? entry.file : entry.label;
    // `emplace` both looks up the name and, when the name is new, claims the index that the
    // push_back below will fill.
    const auto [position, added] = identity_by_label_.emplace(name, vault_.identities.size());
    if (added) {
      vault_.identities.push_back(vault::Identity{
          .id = new_uuid_v4(),
          .label = name,
          .username = std::nullopt,
          .password = std::nullopt,
          .privateKey = std::move(private_key).value(),
          .publicKey = std::move(public_key),
          .passphrase = unless_empty(entry.passphrase),
      });
      ++result.identitiesAdded;
    } else {
      // An existing identity gets the new private and public key. Its passphrase is replaced only
      // when the entry gives one; its username and password stay as they were.
      vault::Identity& identity = vault_.identities[position->second];
      identity.privateKey = std::move(private_key).value();
      identity.publicKey = std::move(public_key);
      if (!entry.passphrase.empty()) identity.passphrase = entry.passphrase;
    }
    // Points at the identity just made or updated. A later key with the same `file` wins, and an
    // empty `file` never gets here.
    identity_by_file_[entry.file] = vault_.identities[position->second].id;
  }

  // The id of the first group with that label, made when there is none.
  std::string group_id(const std::string& label) {
    // Only a host that has an address reaches this call, so groups are made only for hosts that
    // are imported.
    const auto [position, added] = group_by_label_.emplace(label, vault_.groups.size());
    if (added) {
      vault_.groups.push_back(vault::Group{.id = new_uuid_v4(), .label = label, .parent = std::nullopt});
      ++result.groupsAdded;
    }
    return vault_.groups[position->second].id;
  }

  void import_host(const EHost& entry) {
    if (entry.address.empty()) {
      result.skipped.push_back("host " + entry.alias + ": no address");
      return;
    }
    const OptText group = entry.group.empty() ? std::nullopt : OptText(group_id(entry.group));
    // The name falls back from label to alias to address.
    const std::string& name = !entry.label.empty() ? entry.label : !entry.alias.empty() ? entry.alias : entry.address;
    const uint16_t port = entry.port == 0 ? 22 : entry.port;
    OptText identity_id;
    // "publicKey" asks for identity sign-in even when no identity is found. A mapped
    // `identity_file` forces identity sign-in whatever `auth` says. An empty `identity_file` never
    // matches, because no key with an empty `file` is indexed.
    std::string auth_kind = entry.auth == "publicKey" ? "identity" : "password";
    if (const auto mapped = identity_by_file_.find(entry.identity_file); mapped != identity_by_file_.end()) {
      identity_id = mapped->second;
      auth_kind = "identity";
    }

    // The port is matched after 0 has become 22, so an entry with port 0 merges with a vault host
    // on port 22.
    const auto [position, added] =
        host_by_address_.emplace(MatchKey{entry.address, port, entry.username}, vault_.hosts.size());
    if (added) {
      vault_.hosts.push_back(vault::Host{
          .id = new_uuid_v4(),
          .label = name,
          .hostname = entry.address,
          .port = port,
          .username = entry.username,
          .group = group,
          .tags = entry.tags,
          .color = std::nullopt,
          .authKind = std::move(auth_kind),
          .password = unless_empty(entry.password),
          .identityId = std::move(identity_id),
          .startupCommand = std::nullopt,
          .keepalive = true,
      });
      ++result.hostsAdded;
    } else {
      // An update overwrites the label, group, tags, sign-in kind and identity: an entry without a
      // group clears the host's group. The password changes only when the entry gives one.
      vault::Host& host = vault_.hosts[position->second];
      host.label = name;
      host.group = group;
      host.tags = entry.tags;
      host.authKind = std::move(auth_kind);
      host.identityId = std::move(identity_id);
      if (!entry.password.empty()) host.password = entry.password;
      ++result.hostsUpdated;
    }
    const std::string host_id = vault_.hosts[position->second].id;
    for (const EForward& forward : entry.forwards) import_forward(entry, host_id, forward);
  }

  void import_forward(const EHost& entry, const std::string& host_id, const EForward& forward) {
    // The type is compared and stored lower-cased, so "Local" is accepted; the skip message also
    // shows the lower-cased type.
    std::string kind = to_lower(forward.type);
    if (kind != "local" && kind != "dynamic") {
      result.skipped.push_back(entry.alias + ": " + kind + " forward not supported");
      return;
    }
    // A rule already known for this host, port and kind is left as it is: not added, not counted
    // and not reported.
    if (!forward_rules_.emplace(host_id, forward.local_port, kind).second) return;
    vault_.forwards.push_back(vault::ForwardRule{
        .id = new_uuid_v4(),
        .label = forward.label,
        .hostId = host_id,
        .kind = std::move(kind),
        .bindAddr = forward.bound_address.empty() ? "127.0.0.1" : forward.bound_address,
        .bindPort = forward.local_port,
        .targetHost = unless_empty(forward.target_host),
        .targetPort = forward.target_port == 0 ? std::nullopt : std::optional<uint16_t>(forward.target_port),
        .autoStart = false,
    });
    ++result.forwardsAdded;
  }

  fs::path base_dir_;
  vault::Vault& vault_;
  std::vector<vault::KnownHost>& known_hosts_;
  std::unordered_map<std::string, std::string> identity_by_file_;  // key entry's `file` -> identity id
  std::unordered_map<std::string, size_t> identity_by_label_;
  std::unordered_map<std::string, size_t> group_by_label_;
  std::unordered_map<MatchKey, size_t, MatchKeyHash> host_by_address_;
  std::unordered_set<MatchKey, MatchKeyHash> forward_rules_;
};

}  // namespace

Result<ImportResult> import(const fs::path& export_path, vault::Vault& vault,
                            std::vector<vault::KnownHost>& known_hosts) {
  // A path holding a NUL is refused before anything is read.
  if (Status plain = refuse_nul("path", export_path.native()); !plain) return std::move(plain).error();
  Result<std::string> text = read_text_file(export_path, kExportMib);
  // When the file cannot be read or parsed, nothing in the vault or the known hosts has been
  // changed yet.
  if (!text) return std::move(text).error().context("read " + export_path.string());
  Result<Export> parsed = parse_export(*text);
  if (!parsed) return std::move(parsed).error().context("parse export.json");
  // A bare file name takes the current directory as the base for key paths and for known_hosts.
  const fs::path base_dir = export_path.has_parent_path() ? export_path.parent_path() : fs::path(".");

  Importer importer(base_dir, vault, known_hosts);
  importer.import_keys(parsed->keys);
  importer.import_hosts(parsed->hosts);
  importer.import_known_hosts();
  return std::move(importer.result);
}

std::string to_json(const ImportResult& result) {
  std::string out;
  vault::JsonWriter json(out, vault::JsonForm::Compact);
  json.begin_object();
  // The counters are written in this fixed order, followed by the `skipped` list.
  const std::pair<std::string_view, uint64_t> counters[] = {
      {"hostsAdded", result.hostsAdded},           {"hostsUpdated", result.hostsUpdated},
      {"identitiesAdded", result.identitiesAdded}, {"groupsAdded", result.groupsAdded},
      {"forwardsAdded", result.forwardsAdded},     {"knownHostsAdded", result.knownHostsAdded},
  };
  for (const auto& [key, count] : counters) {
    json.key(key);
    json.number(count);
  }
  json.key("skipped");
  json.begin_list();
  for (const std::string& message : result.skipped) {
    json.element();
    json.text(message);
  }
  json.end_list();
  json.end_object();
  return out;
}

}  // namespace vlm::import
