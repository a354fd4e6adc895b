// Commands of the vault: the record lists, the known hosts, key generation.
#include <algorithm>
#include <memory>
#include <new>

#include "core/command_builder.hpp"
#include "core/command_groups.hpp"
#include "vault/keygen.hpp"
#include "vault/known_hosts.hpp"
#include "vault/records_json.hpp"
#include "vault/vault_file.hpp"

namespace vlm {
namespace {

using vault::KnownHost;
using vault::Vault;

Reply get_vault(CommandContext& context) {
  Result<std::string> body = vault::load_body(context.state.vault_path);
  if (!body) return Reply::error(err(body.error()));
  return Reply::json_text(std::move(body).value());
}

// Changes of one file queued one behind another, made as one group (Group:
// vault::ChangeGroup or vault::KnownHostsChanges, one load and one write of
// the file): each is answered once the file holding it is written, or with
// the failure that kept it out. Running out of memory never answers a change
// that is written as failed: a caller is recorded before its change is
// applied, and the answers "null" and "out of memory" need no allocation
// (their texts are short).
template <class Group>
class GroupedChanges final : public JointWork {
 public:
  explicit GroupedChanges(const std::filesystem::path& path) : group_(path) {}

  // `change` applies one change to the group.
  void add(const std::function<Status(Group&)>& change, Responder respond) {
    Waiter& waiter = waiting_.emplace_back(Waiter{std::move(respond), std::nullopt});
    try {
      waiter.applied = change(group_);
    } catch (const std::bad_alloc&) {
      // Not applied: answered "out of memory".
    }
  }

  void finish() override {
    Outcome saved;
    try {
      saved = group_.commit();
    } catch (const std::bad_alloc&) {
      // Nothing written: "out of memory" for every change.
    }
    for (Waiter& waiter : waiting_) {
      // An applied change shares the write's fate; any other answers what
      // kept it out.
      waiter.respond(answer(waiter.applied && *waiter.applied ? saved : waiter.applied));
    }
  }

 private:
  // What a change ran into; none when it ran out of memory.
  using Outcome = std::optional<Status>;

  struct Waiter {
    Responder respond;
    Outcome applied;
  };

  static Reply answer(const Outcome& outcome) {
    if (outcome && *outcome) return Reply::null();
    if (outcome) {
      try {
        return Reply::error(err(outcome->error()));
      } catch (const std::bad_alloc&) {
      }
    }
    return Reply::error("out of memory");
  }

  Group group_;
  std::vector<Waiter> waiting_;
};

using VaultChanges = GroupedChanges<vault::ChangeGroup>;
using KnownHostChanges = GroupedChanges<vault::KnownHostsChanges>;

const Joint kVaultChanges{
    [](CommandContext& context) { return std::make_unique<VaultChanges>(context.state.vault_path); }};

const Joint kKnownHostChanges{
    [](CommandContext& context) { return std::make_unique<KnownHostChanges>(context.state.known_hosts_path); }};

void add_change(JointWork& work, Responder respond, std::function<bool(Vault&)> change) {
  static_cast<VaultChanges&>(work).add([&](vault::ChangeGroup& group) { return group.change(change); },
                                       std::move(respond));
}

// Replaces the first record of the list with the item's id, in place, or
// appends the item.
template <auto List, class Item>
void save_record(JointWork& work, CommandContext&, Responder respond, Item item) {
  add_change(work, std::move(respond), [item = std::move(item)](Vault& vault) mutable {
    auto& list = vault.*List;
    const auto same = std::find_if(list.begin(), list.end(), [&](const Item& record) { return record.id == item.id; });
    if (same != list.end()) {
      *same = std::move(item);
    } else {
      list.push_back(std::move(item));
    }
    return true;
  });
}

// Removes every record of the list with that id; the file is written even
// when none had it.
template <auto List>
void delete_record(JointWork& work, CommandContext&, Responder respond, std::string id) {
  add_change(work, std::move(respond), [id = std::move(id)](Vault& vault) {
    std::erase_if(vault.*List, [&](const auto& record) { return record.id == id; });
    return true;
  });
}

Reply list_known_hosts(CommandContext& context) {
  Result<std::vector<KnownHost>> list = vault::load_known_hosts(context.state.known_hosts_path);
  if (!list) return Reply::error(err(list.error()));
  std::string out;
  vault::serialize(*list, out, vault::JsonForm::Compact);
  return Reply::json_text(std::move(out));
}

// Adds the entry unless one with the same host, port and key type is there.
void knownhost_add(JointWork& work, CommandContext&, Responder respond, KnownHost item) {
  static_cast<KnownHostChanges&>(work).add(
      [&](vault::KnownHostsChanges& group) { return group.add(std::move(item)); }, std::move(respond));
}

// Removes every entry of that host, port and key type; the file is written
// even when none matched.
void forget_known_host(JointWork& work, CommandContext&, Responder respond, std::string host, uint16_t port,
                       std::string keyType) {
  static_cast<KnownHostChanges&>(work).add(
      [&](vault::KnownHostsChanges& group) { return group.forget(host, port, keyType); }, std::move(respond));
}

Reply generate_key(CommandContext&, std::string kind, std::optional<std::string> comment) {
  Result<vault::GeneratedKey> key = vault::generate_key(kind, comment.value_or(""));
  if (!key) return Reply::error(err(key.error()));
  return Reply::json_text(vault::to_json(*key));
}

template <auto List, class Item>
CommandEntry save_command(std::string_view name) {
  return on_lane(Lane::Local, joining<Arg<"item", Item>>(name, kVaultQueue, kVaultChanges, save_record<List, Item>));
}

template <auto List>
CommandEntry delete_command(std::string_view name) {
  return on_lane(Lane::Local, joining<Arg<"id", std::string>>(name, kVaultQueue, kVaultChanges, delete_record<List>));
}

}  // namespace

std::vector<CommandEntry> vault_commands() {
  return {
      on_lane(Lane::Local, command<>("get_vault", Mode::Async, get_vault, kVaultQueue)),
      save_command<&Vault::hosts, vault::Host>("save_host"),
      delete_command<&Vault::hosts>("delete_host"),
      save_command<&Vault::groups, vault::Group>("save_group"),
      delete_command<&Vault::groups>("delete_group"),
      save_command<&Vault::identities, vault::Identity>("save_identity"),
      delete_command<&Vault::identities>("delete_identity"),
      save_command<&Vault::snippets, vault::Snippet>("save_snippet"),
      delete_command<&Vault::snippets>("delete_snippet"),
      save_command<&Vault::forwards, vault::ForwardRule>("save_forward"),
      delete_command<&Vault::forwards>("delete_forward"),
      // Off the window's main thread: an RSA key takes seconds.
      on_lane(Lane::Local, command<Arg<"kind", std::string>, Arg<"comment", std::optional<std::string>>>(
                               "generate_key", Mode::Async, generate_key)),
      // On the known-hosts queue, in arrival order, off the front end's main
      // thread: a sync pull sends thousands of adds at once, which join.
      on_lane(Lane::Local, command<>("list_known_hosts", Mode::Async, list_known_hosts, kKnownHostsQueue)),
      on_lane(Lane::Local, joining<Arg<"item", KnownHost>>("knownhost_add", kKnownHostsQueue, kKnownHostChanges,
                                                           knownhost_add)),
      on_lane(Lane::Local, joining<Arg<"host", std::string>, Arg<"port", uint16_t>, Arg<"keyType", std::string>>(
                               "forget_known_host", kKnownHostsQueue, kKnownHostChanges, forget_known_host)),
  };
}

}  // namespace vlm
