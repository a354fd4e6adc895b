// The one application state, shared by every command.
//
// Built once at start-up (`make_app_state`) before the first command is
// dispatched and before other threads start, and never replaced. Each
// registry map sits behind its own mutex, held only for one lookup,
// insertion, removal or copying scan; shared handles are copied out before
// any slow work.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/program_end.hpp"
#include "forward/forwards.hpp"
#include "pty/ptys.hpp"
#include "ssh/ssh_state.hpp"
#include "update/updater.hpp"

namespace vlm {

struct AppState {
  explicit AppState(const std::filesystem::path& config_dir);

  std::filesystem::path known_hosts_path;  // "known_hosts.json" in the configuration directory
  std::filesystem::path vault_path;        // "vault.json" in the configuration directory
  pty::Ptys ptys;                          // local terminals by id
  ssh::SshState ssh;                       // the remote-session registry
  forward::Forwards fwds;                  // running forwards by id
  update::Updater updater;                 // the self-updater's settings and work

  // Ends the program with status 0, called from any thread once an update
  // is in place. A front end with a main loop sets it, before the first
  // command, to run end_program_now there between commands (the window
  // through its main context, the headless driver by waking its reading
  // loop); by default it ends at once on the calling thread.
  std::function<void()> end_program = end_program_now;
};

// Start-up: resolves the configuration directory ("." when it cannot be
// determined) and builds the state. Reads and creates no file.
std::unique_ptr<AppState> make_app_state();

}  // namespace vlm
