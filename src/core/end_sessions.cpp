/*
 * Ends every pending connect, open connection, forward and local terminal, logging each one with
 * the given reason. It first bumps the session generation, then ends pending connects, so no
 * connect is left to finish after the sweep. Connection ids and addresses are copied while
 * conns_mutex is held, and the lock is released before any disconnect call. Forwards still in the
 * registry are stopped next, and local terminals are closed last.
 */
#include "core/end_sessions.hpp"

#include <string>
#include <vector>

#include "forward/forwards.hpp"
#include "ssh/connection.hpp"
#include "ssh/events.hpp"

namespace vlm {

void end_all_sessions(AppState& state, Emitter& events, std::string_view reason) {
  const std::string why = ": " + std::string(reason);
  // Bumped before anything ends, so a connect whose request arrived earlier sees
  // sessions_ended_since_request and ends itself.
  ++state.session_generation;
  ssh::end_connects(state.ssh);

  std::vector<std::pair<std::string, std::string>> conns;  // id, address
  {
    std::lock_guard lock(state.ssh.conns_mutex);
    for (const auto& [id, conn] : state.ssh.conns) conns.emplace_back(id, conn->address);
  }
  for (const auto& [id, address] : conns) {
    ssh::disconnect(state.ssh, id);
    ssh::app_log(events, "Closed the connection to " + address + why, "info");
  }
  // Their listeners have closed with their connections' loops; what is left
  // is the registry entries.
  for (const forward::ActiveForward& active : forward::list(state.fwds)) {
    // When stop returns false, the forward gets no log line.
    if (!forward::stop(state.fwds, active.id)) continue;
    ssh::app_log(events,
                 "Stopped the " + std::string(forward::kind_label(active.kind)) + " forward on " + active.bindAddr +
                     ":" + std::to_string(active.bindPort) + why,
                 "info");
  }

  for (const pid_t pid : state.ptys.close_all()) {
    ssh::app_log(events, "Closed the local terminal (process " + std::to_string(pid) + ")" + why, "info");
  }
}

}  // namespace vlm
