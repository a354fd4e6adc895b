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

// The record commands' changes queued one behind another share one load and
// one write of the vault file (vault::ChangeGroup); each is answered once
// the file holding it is written, or with the failure that kept it out.
// Running out of memory never answers a change that is written as failed: a
// caller is recorded before its change is applied, and the answers "null"
// and "out of memory" need no allocation (their texts are short).
class VaultChanges final : public JointWork {
 public:
  explicit VaultChanges(const std::filesystem::path& vault_path) : group_(vault_path) {}

  void add(const std::function<bool(Vault&)>& change, Responder respond) {
    Waiter& waiter = waiting_.emplace_back(Waiter{std::move(respond), std::nullopt});
    try {
      waiter.applied = group_.change(change);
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

  vault::ChangeGroup group_;
  std::vector<Waiter> waiting_;
};

const Joint kVaultChanges{
    [](CommandContext& context) { return std::make_unique<VaultChanges>(context.state.vault_path); }};

void add_change(JointWork& work, Responder respond, std::function<bool(Vault&)> change) {
  static_cast<VaultChanges&>(work).add(change, std::move(respond));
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
Reply knownhost_add(CommandContext& context, KnownHost item) {
  return Reply::from(vault::update_known_hosts(context.state.known_hosts_path, [&](std::vector<KnownHost>& list) {
    const bool known = std::any_of(list.begin(), list.end(), [&](const KnownHost& entry) {
      return entry.host == item.host && entry.port == item.port && entry.keyType == item.keyType;
    });
    if (!known) list.push_back(item);
    return !known;
  }));
}

// Removes every entry of that host, port and key type; the file is written
// even when none matched.
Reply forget_known_host(CommandContext& context, std::string host, uint16_t port, std::string keyType) {
  return Reply::from(vault::update_known_hosts(context.state.known_hosts_path, [&](std::vector<KnownHost>& list) {
    std::erase_if(list, [&](const KnownHost& entry) {
      return entry.host == host && entry.port == port && entry.keyType == keyType;
    });
    return true;
  }));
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
      command<>("list_known_hosts", Mode::Sync, list_known_hosts),
      command<Arg<"item", KnownHost>>("knownhost_add", Mode::Sync, knownhost_add),
      command<Arg<"host", std::string>, Arg<"port", uint16_t>, Arg<"keyType", std::string>>(
          "forget_known_host", Mode::Sync, forget_known_host),
  };
}

}  // namespace vlm
