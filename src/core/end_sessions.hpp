// Ending every session at once: when the interface that opened them is gone
// (the window's page was loaded again), nothing it opened may go on running
// or be held where no one can reach it.
//
// `end_all_sessions`, in this order:
//   1. counts one more ending in `AppState::session_generation`, so a
//      connection still being made for a request that arrived before it is
//      ended by its command as soon as it is made (commands_ssh.cpp);
//   2. ends every connect still setting up as `ssh_disconnect` of its id
//      does, whatever it waits for (its server-key question closes
//      unanswered; it answers "disconnected while connecting to
//      {hostname}:{port}");
//   3. disconnects every connection as `ssh_disconnect` does: its shells
//      close, its SFTP session and its forwards' relays end, the server gets
//      "bye"; then stops every forward left;
//   4. closes every local terminal as `pty_close` does (its program is ended
//      and reaped), side by side, so a program that ignores the hang-up
//      costs one grace period in all.
// Each connection, forward and local terminal ended gets one "app:log" line
// at level "info" that ends in ": {reason}":
//   "Closed the connection to {hostname}:{port}: {reason}"
//   "Stopped the {local|SOCKS5} forward on {bindAddr}:{port}: {reason}"
//   "Closed the local terminal (process {pid}): {reason}"
// and each closed local terminal sends "pty:closed" as on any close. Returns
// once everything is out of the registries and every local program has
// ended; may be called from any thread.
#pragma once

#include <string_view>

#include "common/emitter.hpp"
#include "core/app_state.hpp"

namespace vlm {

void end_all_sessions(AppState& state, Emitter& events, std::string_view reason);

}  // namespace vlm
