/*
 * Builds the application state; both file paths lie directly in the configuration directory, or in
 * the working directory when none resolves.
 */
#include "core/app_state.hpp"

#include "platform/dirs.hpp"

namespace vlm {

AppState::AppState(const std::filesystem::path& config_dir)
    : known_hosts_path(config_dir / "known_hosts.json"), vault_path(config_dir / "vault.json") {}

std::unique_ptr<AppState> make_app_state() {
  return std::make_unique<AppState>(platform::config_dir().value_or(std::filesystem::path(".")));
}

}  // namespace vlm
