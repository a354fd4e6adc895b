// The import of another product's export file into the vault and known hosts.
#include "core/command_builder.hpp"
#include "core/command_groups.hpp"
#include "import/import.hpp"
#include "vault/known_hosts.hpp"
#include "vault/vault_file.hpp"

namespace vlm {
namespace {

// Both files are loaded before anything changes and saved after: the vault
// first, then the known hosts, each only when everything before it worked.
// Each file's lock is held from its load to its save, so neither a server-key
// check on a connection's thread nor another process can slip a change in
// between.
Reply import_brenvik(CommandContext& context, std::string path) {
  Result<FileLock> vault_lock = vault::lock(context.state.vault_path);
  if (!vault_lock) return Reply::error(err(vault_lock.error()));
  Result<vault::Vault> vault = vault::load(context.state.vault_path);
  if (!vault) return Reply::error(err(vault.error()));
  std::optional<Error> failure;
  import::ImportResult result;
  const Status known_hosts_saved = vault::update_known_hosts(
      context.state.known_hosts_path, [&](std::vector<vault::KnownHost>& known_hosts) {
        Result<import::ImportResult> imported = import::import(path, *vault, known_hosts);
        if (!imported) {
          failure = std::move(imported).error();
          return false;
        }
        if (Status saved = vault::save(context.state.vault_path, *vault); !saved) {
          failure = std::move(saved).error();
          return false;
        }
        result = std::move(imported).value();
        return true;
      });
  if (failure) return Reply::error(err(*failure));
  if (!known_hosts_saved) return Reply::error(err(known_hosts_saved.error()));
  return Reply::json_text(import::to_json(result));
}

}  // namespace

std::vector<CommandEntry> import_commands() {
  return {
      on_lane(Lane::Local,
              command<Arg<"path", std::string>>("import_brenvik", Mode::Async, import_brenvik, kVaultQueue)),
  };
}

}  // namespace vlm
